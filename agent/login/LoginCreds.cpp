/*
 * Walks the sign-in body piece by piece and fills the caller's credentials, with takeValue
 * matching a key and handing back what follows it.
 */
#include "agent/login/LoginCreds.h"

#include "common/StringUtils.h"

#include <cstring>

namespace {

bool takeValue(const std::string& piece, const char* prefix, std::string& out) {
    if (!StringUtils::startsWith(piece, prefix)) return false;
    out = piece.substr(strlen(prefix));
    return true;
}

}  // namespace

bool buildLoginCreds(const std::string& body, AAPISSessionManager::credentials& creds) {
    creds.clientAddress = "0.0.0.0";
    creds.source.clear();
    bool haveUser = false;
    bool havePassword = false;
    size_t start = 0;
    // "<=" also visits the empty last piece. With "a=1" (size 3), end becomes 3 and start 4, which
    // ends the loop.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string piece = body.substr(start, end - start);
        StringUtils::urlDecode(piece);
        std::string value;
        // The first user name wins, and so does the first password.
        if (!haveUser && takeValue(piece, "username=", value)) {
            creds.username = StringUtils::trimSpaces(value);
            haveUser = true;
        } else if (!havePassword && takeValue(piece, "password=", value)) {
            // Edge spaces can belong to a password.
            creds.password = value;
            havePassword = true;
        } else if (takeValue(piece, "source=", value)) {
            creds.source = StringUtils::trimSpaces(value);
        }
        start = end + 1;
    }
    // An empty value counts as present. On false, a missing field keeps what the caller had in it.
    return haveUser && havePassword;
}
