#include "libaapi/DbCommandAudit.h"

#include "db/DB.h"
#include "db/GenericLogger.h"
#include "db/NASSession.h"

namespace {

const char kSection[] = "DBCommand";
const char kFailure[] = "API Server Error";

GenericLogger* auditLogger(NASSession* session) { return session->getDB()->getGenericLogger(); }

}  // namespace

void DbCommandAudit::requestFailed(NASSession* session, int method, const std::string& path,
                                   const std::string& error) {
    GenericLogger* logger = auditLogger(session);
    if (!logger) return;
    logger->LogAuditMsg(kSection, method, 1, kFailure, path, session->getId(true), error, session->getUser());
}

void DbCommandAudit::command(NASSession* session, bool failed, const std::string& path, const std::string& name,
                             const std::string& params, const std::string& error) {
    GenericLogger* logger = auditLogger(session);
    if (!logger) return;
    logger->LogDBCommandAuditMsg(kSection, 2, failed ? 1 : 0, failed ? kFailure : "", path, name, params,
                                 session->getId(true), error, session->getUser());
}
