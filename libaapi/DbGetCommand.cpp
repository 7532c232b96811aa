/*
 * Reads the element at the request's URI and turns it into XML; an Exception from either step
 * gives the not-found status, whatever its cause, with the error as the body.
 */
#include "libaapi/DbGetCommand.h"

#include "common/Exception.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"

void DbGetCommand::operator()(const AAPIRequest& request, const std::string&, AAPIResponse& response,
                              std::string& responseBody) {
    try {
        DataSet data = request.mSession->get(request.mURI);
        responseBody = DataSet::toXML(data);
        response.mStatus = AAPI_RC_OK;
        return;
    } catch (const Exception& e) {
        responseBody = AAPISUtil::createRcResponse(1, e);
    }
    response.mStatus = AAPI_RC_NOT_FOUND;
}
