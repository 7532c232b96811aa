/*
 * Builds one audit record per call from the path, the outcome and the session's id and user, and
 * hands it to the logger reached through the session's database. The logger is looked up anew on
 * each call, and without one the call does nothing.
 */
#include "libaapi/DbCommandAudit.h"

#include "db/DB.h"
#include "db/GenericLogger.h"
#include "db/NASSession.h"

namespace {

const char kSection[] = "DBCommand";
const char kFailure[] = "API Server Error";

GenericLogger* auditLogger(NASSession* session) { return session->getDB()->getGenericLogger(); }

}  // namespace

void DbCommandAudit::requestFailed(NASSession* session, GenericLogger::Method method, const std::string& path,
                                   const std::string& error) {
    GenericLogger* logger = auditLogger(session);
    if (!logger) return;
    logger->LogAuditMsg(kSection, method, GenericLogger::Result::Failure, kFailure, path, session->getId(true), error,
                        session->getUser());
}

void DbCommandAudit::command(NASSession* session, bool failed, const std::string& path, const std::string& name,
                             const std::string& params, const std::string& error) {
    GenericLogger* logger = auditLogger(session);
    if (!logger) return;
    // The path, the command name and its parameters go as one list, in that order; the failure
    // text is left empty on success.
    logger->LogDBCommandAuditMsg(kSection, GenericLogger::Method::Post,
                                 failed ? GenericLogger::Result::Failure : GenericLogger::Result::Success,
                                 failed ? kFailure : "", {path, name, params}, session->getId(true), error,
                                 session->getUser());
}
