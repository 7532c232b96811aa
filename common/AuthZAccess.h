#pragma once
// The one place where file operations ask whether the session's user may
// touch a path. The agent core names that user with setAuthzClientContext;
// every check is then made by the kernel under the user's identity. Without
// a known user every request is refused. One process-wide instance, created
// on first use and never destroyed; all members are thread-safe.
#include <mutex>
#include <string>

#include "common/Users.h"

class AuthZAccess {
public:
    static AuthZAccess* instance();

    // context is the user name; an empty or unknown name refuses everything.
    void setAuthzClientContext(std::string context);
    // modify: the caller is about to create, change, rename or delete the
    // item, which takes write access to the item (when it exists) and to its
    // folder; otherwise read access (and search access for a folder).
    bool checkAccessForCurrentUser(std::string path, bool modify, bool unused);

private:
    AuthZAccess() = default;

    static AuthZAccess* mInstance;
    std::mutex mLock;
    bool mKnownUser = false;
    posix_credentials_cxx mCreds;
};
