#include "common/XattrNames.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/FSUtils.h"

namespace {
std::atomic<bool> gStubInUserNamespace{false};
const char kUserNamespace[] = "user.";
const char kTrustedNamespace[] = "trusted.";
}  // namespace

std::string XattrNames::stubMark() {
    std::string full = FSUtils::ZOVRA_XATTR_STUB;
    if (geteuid() == 0 && !gStubInUserNamespace) return full;
    // Only root may write trusted attributes.
    if (full.compare(0, sizeof(kTrustedNamespace) - 1, kTrustedNamespace) == 0)
        full.erase(0, sizeof(kTrustedNamespace) - 1);
    return kUserNamespace + full;
}

std::string XattrNames::cloudName() { return std::string(kUserNamespace) + MAC_CLOUD_NAME; }

bool XattrNames::isSystemAttribute(const char* name) {
    return std::strncmp(name, "system.", 7) == 0;
}

void XattrNames::useUserNamespaceForStub(bool on) { gStubInUserNamespace = on; }
