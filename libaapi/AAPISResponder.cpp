/*
 * Runs each step of a request inside one exception guard and keeps the request and channel that
 * the steps share. Start stores both, and an abort or an escaped exception clears them. A normal
 * end leaves them set, so reset() has to be called before the same responder can start another
 * request.
 */
#include "libaapi/AAPISResponder.h"

#include "common/Dlog.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponseChannel.h"

template <class F>
void AAPISResponder::guarded(const char* where, bool abort, F&& hook) {
    try {
        hook();
    } catch (const std::exception& e) {
        handleStdException(where, e, abort);
    } catch (...) {
        handleUnkException(where, abort);
    }
}

void AAPISResponder::startRequset(AAPIRequest* request, AAPIResponseChannel* channel) {
    ZV_ASSERT(mCurRequest == NULL);
    // Stored before the hook runs, so that an exception from doStart finds the channel on which to
    // abort the answer.
    mCurRequest = request;
    mChannel = channel;
    guarded("startRequset", true, [this] { doStart(); });
}

void AAPISResponder::rcvRequestBody(uskb* piece) {
    guarded("rcvRequestBody", true, [this, piece] { doRcvBody(piece); });
}

void AAPISResponder::endRequest() {
    guarded("endRequest", true, [this] { doEnd(); });
}

void AAPISResponder::abortRequest() {
    // False, because the transport is already dropping the request and needs no abort sent back to
    // it.
    guarded("abortRequest", false, [this] { doAbort(); });
    reset();
}

void AAPISResponder::reset() {
    mCurRequest = nullptr;
    mChannel = nullptr;
}

void AAPISResponder::handleStdException(const char* where, const std::exception& e, bool abort) {
    DlogFunc(DLOG_ERROR, "BUG in %s: exception thrown\n", where);
    DlogFunc(DLOG_ERROR, "Request: %s\n", mCurRequest ? mCurRequest->toString().c_str() : "not set");
    DlogFunc(DLOG_ERROR, "Error: %s\n", e.what());
    AAPIRequest* request = mCurRequest;
    AAPIResponseChannel* channel = mChannel;
    // Cleared before the channel is called, so that an asynchronous command answering during or
    // after the abort finds no request and its answer is ignored.
    reset();
    if (abort && request && channel) channel->abortResponse(request);
}

void AAPISResponder::handleUnkException(const char* where, bool abort) {
    DlogFunc(DLOG_ERROR, "BUG in %s: unknown exception thrown\n", where);
    DlogFunc(DLOG_ERROR, "Request: %s\n", mCurRequest ? mCurRequest->toString().c_str() : "not set");
    AAPIRequest* request = mCurRequest;
    AAPIResponseChannel* channel = mChannel;
    reset();
    if (abort && request && channel) channel->abortResponse(request);
}
