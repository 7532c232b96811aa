/*
 * Answers the API layer's questions about a session from the session object itself, and writes
 * failed commands to the audit log of the database that session belongs to.
 */
#include "libaapi/NASSessionAccess.h"

#include "db/DB.h"
#include "db/GenericLogger.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"

int NASSessionAccess::sessionSource(NASSession* session) { return session->getSource(); }

bool NASSessionAccess::presentableBy(NASSession* session, const PeerIdentity& peer) {
    return session->getPeer().owner.sameAs(peer);
}

void NASSessionAccess::setRequestConnection(NASSession*, AAPIConnHandler*) {}

void NASSessionAccess::auditCommandFailure(const AAPIRequest& request, const std::string& text) {
    NASSession* session = request.mSession;
    GenericLogger* logger = session->getDB()->getGenericLogger();
    // Without a generic logger on the session's database the failure goes unaudited and the caller
    // is not told.
    if (!logger) return;
    logger->LogAuditMsg("Command", getChangeAction(&request), GenericLogger::Result::Failure, "API Server Error", "",
                        session->getId(true), text, session->getUser());
}
