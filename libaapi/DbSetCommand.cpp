/*
 * Parses the body into a data set, stores it at the request's URI, commits, and answers with the
 * element read back, so the client sees what the database holds and not its own input. An
 * exception is audited and rolled back before the error report is built.
 */
#include "libaapi/DbSetCommand.h"

#include "common/Exception.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/DbCommandAudit.h"

void DbSetCommand::operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                              std::string& responseBody) {
    NASSession* session = request.mSession;
    const std::string& path = request.mURI;
    response.mStatus = AAPI_RC_FAILURE;
    auto failed = [&](const std::exception& e) {
        DbCommandAudit::requestFailed(session, GenericLogger::Method::Put, path, e.what());
        session->rollback();
    };
    try {
        DataSet data = DataSet::fromXML(body);
        std::string stored = session->set(path, data);
        if (!session->commit()) {
            responseBody = AAPISUtil::createRcResponse(1, session->getError());
            DbCommandAudit::requestFailed(session, GenericLogger::Method::Put, path, session->getError());
            return;
        }
        // Reads from the path that set returned, which need not be the one in the request.
        responseBody = DataSet::toXML(session->get(stored));
        response.mStatus = AAPI_RC_OK;
    } catch (const Exception& e) {
        failed(e);
        responseBody = AAPISUtil::createRcResponse(1, e);
    }
}
