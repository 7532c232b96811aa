#pragma once
// A table of API sessions named by session id, as the AAPI and HTTP layers
// reach it. The connection handler only resolves ids (getSession). Main
// thread.
#include "common/PeerIdentity.h"

#include <string>

class AAPISessionID;
class NASSession;

class AAPISSessionManager {
public:
    // What a sign-in request names, as the login handler checks it.
    struct credentials {
        std::string username;
        std::string password;
        std::string source;
        std::string clientAddress;
        // Whose connection sent them: failures are counted per user and
        // peer, and the session is bound to the peer.
        PeerIdentity peer;
    };

    virtual ~AAPISSessionManager() = default;
    virtual void logout(NASSession* session) = 0;
    // The session stored under the id, or null.
    virtual NASSession* getSession(const AAPISessionID& id) = 0;
    virtual NASSession* getFirstSession(void** cursor) = 0;
    virtual NASSession* getNextSession(void** cursor) = 0;
    virtual void deleteSessionCursor(void* cursor) = 0;
};
