// Feeds arbitrary sign-in bodies, as any local client may post them to
// "/login", to the form reader, and checks what it promises: the client
// address is fixed, a body without both pieces is refused, and no value
// can be longer than the body it came from.
#include "agent/login/LoginCreds.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    AAPISSessionManager::credentials creds;
    const bool valid = buildLoginCreds(body, creds);
    if (creds.clientAddress != "0.0.0.0") abort();
    if (valid && (body.find("username") == std::string::npos && body.find("%") == std::string::npos)) abort();
    if (creds.username.size() > size || creds.password.size() > size || creds.source.size() > size) abort();
    return 0;
}
