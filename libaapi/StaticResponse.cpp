/*
 * Gives the same answer to every request: the constructor has the body text made once, and each
 * call copies the stored members into the caller's outputs without looking at the request.
 */
#include "libaapi/StaticResponse.h"

#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"

StaticResponse::StaticResponse(eAAPIRc status, int rc, const std::string& message)
    : mStatus(status), mBody(AAPISUtil::createRcResponse(rc, message)) {}

void StaticResponse::operator()(const AAPIRequest&, const std::string&, AAPIResponse& response,
                                std::string& responseBody) {
    response.mStatus = mStatus;
    response.mContentType = mContentType;
    response.mLines = mLines;
    responseBody = mBody;
}
