/*
 * Gathers a request body piece by piece, then lends it to an asynchronous command whose answer may
 * come during that call or long after it. An over-long body or an exception from the command is
 * answered here with a report of rc 1, and audited when the request has a session. Body, flags and
 * time-out go back to their starting values on answer or abort.
 */
#include "libaapi/AAPISAsyncBResponder.h"

#include "common/Dlog.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/AAPISessionAccess.h"

AAPISAsyncBResponder::~AAPISAsyncBResponder() { delete mCommand; }

void AAPISAsyncBResponder::resetState() {
    mReqBody.clear();
    mTooLong = false;
    mRunning = false;
    mTimeout = 60;
}

void AAPISAsyncBResponder::doStart() { ZV_ASSERT(mReqBody.length() == 0); }

void AAPISAsyncBResponder::doRcvBody(uskb* piece) { AAPISUtil::collectBody(mReqBody, mTooLong, piece, mMaxBody); }

void AAPISAsyncBResponder::doEnd() {
    if (mTooLong) {
        AAPIRequest* request = mCurRequest;
        sendResponse(AAPIResponse(), AAPISUtil::createRcResponse(1, "Request too long"));
        AAPISessionAccess* access = AAPISessionAccess::installed();
        if (access && request && request->mSession) access->auditCommandFailure(*request, "Request too long");
        return;
    }
    AAPIRequest* request = mCurRequest;
    // Set before the call because the command may answer inside handleRequest: the cleanup then
    // clears the flag, and setting it afterwards would raise it again.
    mRunning = true;
    try {
        // The time-out goes by reference, so doGetTimeout reports what the command sets. The body
        // is lent by reference too and is cleared by the answer, so the command must not read it
        // after answering.
        mCommand->handleRequest(*request, mReqBody, mTimeout, this);
    } catch (const std::exception& e) {
        std::string text = e.what();
        sendResponse(AAPIResponse(), AAPISUtil::createRcResponse(1, text));
        AAPISessionAccess* access = AAPISessionAccess::installed();
        if (access && request->mSession) access->auditCommandFailure(*request, text);
    }
}

void AAPISAsyncBResponder::sendResponse(const AAPIResponse& response, const std::string& body) {
    AAPIRequest* request = mCurRequest;
    AAPIResponseChannel* channel = mChannel;
    // Answered or aborted already.
    if (!request || !channel) return;
    AAPISUtil::sendWholeResponse(channel, request, response, body, "sendResponse",
                                 [this] { resetState(); });
}

void AAPISAsyncBResponder::abortResponse() {
    AAPIRequest* request = mCurRequest;
    AAPIResponseChannel* channel = mChannel;
    resetState();
    if (request && channel) channel->abortResponse(request);
}

void AAPISAsyncBResponder::doAbort() {
    // Without this test, a command that never got the request or has already answered would be
    // told to abort.
    if (mRunning) mCommand->abortRequest();
    resetState();
}
