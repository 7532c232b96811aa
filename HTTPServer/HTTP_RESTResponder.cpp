/*
 * Stands between a connection and the responder that does the work. Request events go inward
 * through the do* methods. The answer comes back through the response methods, because
 * startRequset() hands the inner responder this object along with the request. Both directions
 * carry the same mCurRequest, which the response methods assert.
 */
#include "HTTPServer/HTTP_RESTResponder.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uskb.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"

#include <strings.h>

HTTP_RESTResponder::~HTTP_RESTResponder() { delete mInner; }

int HTTP_RESTResponder::doGetTimeout() {
    int timeout = mInner->doGetTimeout();
    // An inner timeout of 0 is reported as 1; other values pass unchanged.
    return timeout == 0 ? 1 : timeout;
}

void HTTP_RESTResponder::doStart() { mInner->startRequset(mCurRequest, this); }

void HTTP_RESTResponder::doRcvBody(uskb* piece) { mInner->rcvRequestBody(piece); }

void HTTP_RESTResponder::doEnd() { mInner->endRequest(); }

void HTTP_RESTResponder::doAbort() { mInner->abortRequest(); }

void HTTP_RESTResponder::startResponse(const AAPIRequest* request, const AAPIResponse* response) {
    ZV_ASSERT(request == mCurRequest);
    if (!mChannel) return;
    // A 401 goes out as it is: without a WWW-Authenticate line browsers
    // show no password prompt, and a page tells "not signed in" from a fault.
    AAPIResponse copy = *response;
    // The 14 characters compared are the name and its colon, in either case: "cache-control:
    // max-age=60" counts as a policy and is kept.
    bool hasCacheControl = false;
    for (const std::string& line : copy.mLines)
        hasCacheControl = hasCacheControl || strncasecmp(line.c_str(), "Cache-Control:", 14) == 0;
    if (!hasCacheControl) copy.mLines.push_back("Cache-Control: no-cache");
    mChannel->startResponse(mCurRequest, &copy);
}

int HTTP_RESTResponder::sendResponseBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) {
    ZV_ASSERT(request == mCurRequest);
    if (!mChannel) {
        // The piece is used up even on failure, so the caller must not touch it after
        // kAsyncIOError.
        delete piece;
        return kAsyncIOError;
    }
    return mChannel->sendResponseBody(mCurRequest, piece, sender);
}

void HTTP_RESTResponder::endResponse(const AAPIRequest* request) {
    ZV_ASSERT(request == mCurRequest);
    if (mChannel) mChannel->endResponse(mCurRequest);
}

void HTTP_RESTResponder::abortResponse(const AAPIRequest* request) {
    ZV_ASSERT(request == mCurRequest);
    if (mChannel) mChannel->abortResponse(mCurRequest);
}
