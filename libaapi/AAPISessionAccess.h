#pragma once
// What the AAPI layer needs of a configuration-database session: its source
// ordinal (for the anti-forgery rule), whether a peer may present it by its
// id, noting the connection of its latest request, and the audit record of
// a failed asynchronous command. The agent
// installs the one implementation at start-up, before any connection runs;
// without one, sessions are passed through untouched and nothing is
// audited. Main thread.
#include <string>

class AAPIConnHandler;
class AAPIRequest;
class NASSession;
class PeerIdentity;

class AAPISessionAccess {
public:
    virtual ~AAPISessionAccess() = default;
    virtual int sessionSource(NASSession* session) = 0;
    // Only the peer a session is bound to may name it; an unknown peer
    // never may.
    virtual bool presentableBy(NASSession* session, const PeerIdentity& peer) = 0;
    virtual void setRequestConnection(NASSession* session, AAPIConnHandler* conn) = 0;
    // The request carries a session; text is the failure.
    virtual void auditCommandFailure(const AAPIRequest& request, const std::string& text) = 0;

    // Not owned; null removes it.
    static void install(AAPISessionAccess* access);
    static AAPISessionAccess* installed();
};

// Source ordinal of the sessions made for the administration web pages.
constexpr int kGUISessionSource = 15;
