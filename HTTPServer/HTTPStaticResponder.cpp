/*
 * Sends the whole answer once the request has ended: the head, the body as a single piece if there
 * is one, then the end.
 */
#include "HTTPServer/HTTPStaticResponder.h"

#include "common/uskb.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"

#include <cstring>

void HTTPStaticResponder::doRcvBody(uskb* piece) { delete piece; }

void HTTPStaticResponder::doEnd() {
    AAPIResponse response;
    response.mStatus = mStatus;
    response.mContentType = AAPI_CT_HTML;
    response.mLines.push_back(mHeaderLine);
    mChannel->startResponse(mCurRequest, &response);
    if (mBody) {
        uskb* piece = uskb::alloc_uskb(static_cast<int>(mBody->size()), 0);
        // The head has already been started, so the status can no longer change and the response
        // is aborted.
        if (!piece) {
            mChannel->abortResponse(mCurRequest);
            return;
        }
        memcpy(piece->data(), mBody->data(), mBody->size());
        piece->put(static_cast<int>(mBody->size()));
        mChannel->sendResponseBody(mCurRequest, piece, nullptr);
    }
    mChannel->endResponse(mCurRequest);
}
