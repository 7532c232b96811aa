#pragma once
// What the client of a configuration-database session may see of the file
// system. The daemon runs as root, so commands that read paths on a
// client's behalf ask here first; the kernel checks each path under the
// client's own account. A local or signed-in user is checked as that
// account, a full-permission internal session (and the agent's own calls,
// without a session) may see everything, any other session nothing.
// A plain value made for one command; any thread.
#include "common/Users.h"

#include <string>

class NASSession;

class SessionFileAccess {
public:
    // session null: the agent's own call.
    explicit SessionFileAccess(NASSession* session);
    // Whether the session may see every path: the agent's own call or a
    // full-permission internal session.
    static bool seesEverything(const NASSession* session);

    // Read access to the item, and search access when it is a folder.
    bool mayRead(const std::string& path) const;
    // Whether the account can look the item up: false only when its
    // search on the way is refused (a missing item may be looked for).
    bool mayStat(const std::string& path) const;

private:
    enum Kind { ALL, AS_USER, NOTHING };
    Kind mKind = NOTHING;
    posix_credentials_cxx mCreds;
};
