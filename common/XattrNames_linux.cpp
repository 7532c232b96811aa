/*
 * Puts the Linux "user." prefix before the agent's attribute names and tells system attributes by
 * their first seven characters, so "system.posix_acl_access" counts as one.
 */
#include "common/XattrNames.h"

#include <cstring>

#include "common/FSUtils.h"

namespace {
const char kUserNamespace[] = "user.";
}  // namespace

std::string XattrNames::stubMark() { return std::string(kUserNamespace) + FSUtils::ZOVRA_XATTR_STUB; }

std::string XattrNames::cloudName() { return std::string(kUserNamespace) + MAC_CLOUD_NAME; }

bool XattrNames::isSystemAttribute(const char* name) {
    return std::strncmp(name, "system.", 7) == 0;
}
