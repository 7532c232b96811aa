#pragma once
// The management module's handle on local user accounts. This platform keeps
// no agent-side users: there is never a first sign-in to set up. Stateless.
#include <string>

class DBTransaction;

enum tFirstUserRc { FIRST_USER_OK = 0, FIRST_USER_FAILED = 1 };

class UsersHandler {
public:
    virtual ~UsersHandler() = default;
    virtual bool isFirstLogin(DBTransaction*) { return false; }
    // Touches neither output.
    virtual bool createFirstUser(const std::string&, const std::string&, const std::string&,
                                 std::string&, tFirstUserRc&) {
        return false;
    }
};
