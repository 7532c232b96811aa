/*
 * Removes the element at the request's URI and commits, all within the one call. The old value is
 * read before the removal, as it could not be read afterwards, and becomes the answer only after
 * the commit has succeeded.
 */
#include "libaapi/DbDelCommand.h"

#include "common/Exception.h"
#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/DbCommandAudit.h"

void DbDelCommand::operator()(const AAPIRequest& request, const std::string&, AAPIResponse& response,
                              std::string& responseBody) {
    NASSession* session = request.mSession;
    const std::string& path = request.mURI;
    // Preset, so that a refused commit or a general exception leaves the failure status without
    // setting it again.
    response.mStatus = AAPI_RC_FAILURE;
    auto failed = [&](const std::exception& e) {
        DbCommandAudit::requestFailed(session, GenericLogger::Method::Delete, path, e.what());
        session->rollback();
    };
    try {
        DataSet before = session->get(path);
        session->remove(path);
        if (!session->commit()) {
            responseBody = AAPISUtil::createRcResponse(1, session->getError());
            DbCommandAudit::requestFailed(session, GenericLogger::Method::Delete, path, session->getError());
            return;
        }
        responseBody = DataSet::toXML(before);
        response.mStatus = AAPI_RC_OK;
    } catch (const NoSuchKeyEx& e) {
        failed(e);
        responseBody = AAPISUtil::createRcResponse(1, e);
        response.mStatus = AAPI_RC_NOT_FOUND;
    } catch (const Exception& e) {
        failed(e);
        responseBody = AAPISUtil::createRcResponse(1, e);
    }
}
