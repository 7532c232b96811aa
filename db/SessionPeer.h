#pragma once
// Who is on the other side of a client session. Every creator of a session
// names its peer; the permission a session may hold is capped by it, so a
// caller nobody identified never gets more than the defaults-only
// permission, whatever its creator asked for. A plain value; any thread.
#include "common/PeerIdentity.h"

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
    // The connection peer that may present the session by its id (the
    // local user who signed in, or the caller of a session-creating
    // command); unknown: none may.
    PeerIdentity owner;

    static SessionPeer unidentified() { return SessionPeer{UNIDENTIFIED, "", PeerIdentity()}; }
    static SessionPeer internal(const std::string& module) { return SessionPeer{INTERNAL, module, PeerIdentity()}; }
    static SessionPeer localUser(const std::string& account, const PeerIdentity& owner = PeerIdentity()) {
        return SessionPeer{LOCAL_USER, account, owner};
    }
    static SessionPeer authenticated(const std::string& user, const PeerIdentity& owner = PeerIdentity()) {
        return SessionPeer{AUTHENTICATED, user, owner};
    }

    bool identified() const { return kind != UNIDENTIFIED; }
};
