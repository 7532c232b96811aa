#pragma once
// Who is on the other side of a client session. Every creator of a session
// names its peer; the permission a session may hold is capped by it, so a
// caller nobody identified never gets more than the defaults-only
// permission, whatever its creator asked for. A plain value; any thread.
#include <string>

struct SessionPeer {
    enum Kind {
        UNIDENTIFIED,   // nothing vouches for the caller
        INTERNAL,       // a module of the agent itself
        LOCAL_USER,     // a local account, identified by the operating system
        AUTHENTICATED,  // a user who signed in with credentials
    };

    Kind kind;
    // The module, account or user name; "" for an unidentified caller.
    std::string name;

    static SessionPeer unidentified() { return SessionPeer{UNIDENTIFIED, ""}; }
    static SessionPeer internal(const std::string& module) { return SessionPeer{INTERNAL, module}; }
    static SessionPeer localUser(const std::string& account) {
        return SessionPeer{LOCAL_USER, account};
    }
    static SessionPeer authenticated(const std::string& user) {
        return SessionPeer{AUTHENTICATED, user};
    }

    bool identified() const { return kind != UNIDENTIFIED; }
};
