#pragma once
// The AAPI layer's access to configuration-database sessions, answered by
// the real NASSession: its source for the anti-forgery rule, the peer it is
// bound to, and the audit of a failed asynchronous command through the
// database's generic logger.
// Start-up installs one instance (AAPISessionAccess::install) before any
// connection runs. Stateless; main thread.
#include "libaapi/AAPISessionAccess.h"

class NASSessionAccess : public AAPISessionAccess {
public:
    int sessionSource(NASSession* session) override;
    // The peer that signed in, or the caller that had the session made.
    bool presentableBy(NASSession* session, const PeerIdentity& peer) override;
    // The session keeps no record of its connections yet: nothing to note.
    void setRequestConnection(NASSession* session, AAPIConnHandler* conn) override;
    void auditCommandFailure(const AAPIRequest& request, const std::string& text) override;
};
