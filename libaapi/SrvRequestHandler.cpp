/*
 * Runs the server side of the requests arriving on one connection. startRequset picks a responder
 * from the map, rcvRequestBody and endRequest feed it, and it answers through startResponse,
 * sendResponseBody and endResponse, whose frames wait in a queue per request until getNextTxPDU
 * takes them. requestState goes from 1, receiving, to 2, fully received; responseState from 0 to
 * 1, started, 2, header queued, and 3, end queued. An entry goes when both sides are complete and
 * its queue is empty, or on error, abort or timeout. Responders may call back while being called,
 * so an entry in use is only marked erasePending.
 */
#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnHandlerImpl.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPISResponder.h"
#include "libaapi/AAPISResponseMap.h"

#include <cstdio>
#include <vector>

using SRH = AAPIConnHandler::impl::SrvRequestHandler;

namespace {
// Counted in polls: each poll takes one off, and each body piece that arrives sets it back to 600.
constexpr int kRequestTimer = 600;

// Keeps an entry alive across a call into its responder.
template <class E>
class RefGuard {
public:
    explicit RefGuard(E* entry) : mEntry(entry) { ++mEntry->mRefCnt; }
    ~RefGuard() { --mEntry->mRefCnt; }
    RefGuard(const RefGuard&) = delete;
    RefGuard& operator=(const RefGuard&) = delete;

private:
    E* mEntry;
};
}  // namespace

// The responder was handed the request pointer at the start, so the request is deleted after it.
SRH::PendingSRequest::~PendingSRequest() {
    responder->reset();
    delete responder;
    delete request;
}

std::string SRH::PendingSRequest::toString() const {
    char text[128];
    snprintf(text, sizeof text, "seq=%d,Rx=%d,Tx=%d, timer=%d, qlen=%d ", request->mSeq, requestState, responseState,
             mTimer, mOutputQueue.size());
    return text + request->toString();
}

// Each erase unlinks the front entry, which ends the loop, and aborts responders that have not
// finished answering.
SRH::~SrvRequestHandler() {
    while (!mRequests.empty()) erase(mRequests.front(), true);
}

SRH::PendingSRequest* SRH::find(unsigned seq) {
    for (PendingSRequest* entry : mRequests)
        if (static_cast<unsigned>(entry->request->mSeq) == seq) return entry;
    return nullptr;
}

// Counts requests received in full whose response has not ended; those still arriving are left
// out.
int SRH::unanswered() const {
    int n = 0;
    for (const PendingSRequest* entry : mRequests)
        if (entry->requestState == 2 && entry->responseState != 3) ++n;
    return n;
}

// The pointer may be stale, so it is only compared with listed entries. The serial tells a new
// entry at a reused address from the old one.
bool SRH::alive(PendingSRequest* entry, uint64_t serial) {
    for (PendingSRequest* e : mRequests)
        if (e == entry) return e->serial == serial;
    return false;
}

// At least 1, because poll asserts that a running timer is above zero.
int SRH::timeoutOf(PendingSRequest* entry) {
    int t = entry->responder->doGetTimeout();
    return t > 0 ? t : 1;
}

// Takes ownership of the request: each refusal deletes it and returns false, otherwise the new
// entry owns it.
bool SRH::startRequset(AAPIRequest* request) {
    if (PendingSRequest* old = find(static_cast<unsigned>(request->mSeq))) {
        DlogFunc(DLOG_ERROR, "%s: A pending request already exist %s\n", "startRequset", old->toString().c_str());
        delete request;
        return false;
    }
    // A connection without a response map accepts no requests.
    if (!mMap) {
        DlogFunc(DLOG_ERROR, "A request arrived at connection that is not designed for handling requests\n");
        delete request;
        return false;
    }
    if (request->mURI.empty() || request->mURI[0] != '/') {
        DlogFunc(DLOG_ERROR, "%s: URI for request %s does not begin with a '/'\n", "startRequset",
                 request->toString().c_str());
        delete request;
        return false;
    }
    AAPISResponder* responder = mMap->getResponder(request);
    if (!responder) {
        DlogFunc(DLOG_ERROR, "%s: cannot find a responder for request %s\n", "startRequset",
                 request->toString().c_str());
        delete request;
        return false;
    }
    auto* entry = new PendingSRequest(request, responder);
    entry->serial = ++mNextSerial;
    // Listed and counted before the responder is called, because it may answer from inside that
    // call and startResponse must then find the entry.
    mRequests.push_front(entry);
    ++mPending;
    ++mPartialCount;
    entry->requestState = 1;
    {
        // A drop during this call only sets erasePending; the next body piece or the end of the
        // request then carries out the erase.
        RefGuard<PendingSRequest> guard(entry);
        responder->startRequset(request, this);
    }
    return true;
}

// To be called once the guard is gone, to carry out an erase that drop had to postpone.
void SRH::afterResponderCall(PendingSRequest* entry) {
    if (entry->erasePending) {
        erase(entry, true);
        mEngine->requestStatsChanged();
    }
}

// Owns the piece: it is deleted here unless it is passed on to the responder.
void SRH::rcvRequestBody(unsigned seq, uskb* piece) {
    PendingSRequest* entry = find(seq);
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "%s: silently discarding segment for non-existent request (seq=%d)\n", "rcvRequestBody",
                 static_cast<int>(seq));
        delete piece;
        return;
    }
    // A piece after the end of the request costs the whole request, not just the piece: the entry
    // is erased and an unfinished responder aborted.
    if (entry->requestState == 2) {
        DlogFunc(DLOG_ERROR, "%s: silently discarding segment fully received request (seq=%d)\n", "rcvRequestBody",
                 static_cast<int>(seq));
        delete piece;
        erase(entry, true);
        mEngine->requestStatsChanged();
        return;
    }
    if (entry->erasePending) {
        delete piece;
        afterResponderCall(entry);
        return;
    }
    entry->mTimer = kRequestTimer;
    {
        RefGuard<PendingSRequest> guard(entry);
        entry->responder->rcvRequestBody(piece);
    }
    afterResponderCall(entry);
}

void SRH::endRequest(unsigned seq) {
    PendingSRequest* entry = find(seq);
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "%s: silently discarding segment for non-existent request (seq=%d)\n", "endRequest",
                 static_cast<int>(seq));
        return;
    }
    if (entry->requestState == 2) {
        DlogFunc(DLOG_ERROR, "%s: silently discarding segment fully received request (seq=%d)\n", "endRequest",
                 static_cast<int>(seq));
        erase(entry, true);
        mEngine->requestStatsChanged();
        return;
    }
    if (!entry->erasePending) {
        RefGuard<PendingSRequest> guard(entry);
        entry->responder->endRequest();
    }
    // The entry may have been dropped earlier or during the call above. requestState is still 1
    // here, so erase takes it off mPartialCount.
    if (entry->erasePending) {
        afterResponderCall(entry);
        return;
    }
    entry->requestState = 2;
    --mPartialCount;
    // The response has already ended and been taken for sending, so no later getNextTxPDU would
    // erase this entry.
    if (entry->responseState == 3 && entry->mOutputQueue.empty()) {
        erase(entry, false);
        return;
    }
    // From here the timer measures the responder's time to answer instead of the gaps between body
    // pieces.
    entry->mTimer = timeoutOf(entry);
}

// Erases at once when it can. Inside a call into the responder it only marks the entry, and the
// engine is told when the postponed erase is done.
void SRH::drop(PendingSRequest* entry, bool tellEngine) {
    if (!entry->canErase()) {
        entry->erasePending = true;
        return;
    }
    erase(entry, true);
    if (tellEngine) mEngine->requestStatsChanged();
}

void SRH::erase(PendingSRequest* entry, bool abort) {
    ZV_ASSERT(entry->canErase());
    // Unlinked first: whatever the responder's abort calls back finds nothing.
    mRequests.remove(entry);
    // The cursor must not point to a deleted entry.
    if (mCursor == entry) mCursor = nullptr;
    // Keeps the counts level: a new request adds one to mPending and mPartialCount, endRequest
    // takes one off mPartialCount, and erase takes off whatever is left.
    if (entry->requestState != 2) --mPartialCount;
    --mPending;
    // The responder is told only if it was started, has not ended its response and did not cause
    // the abort itself.
    if (abort && entry->requestState > 0 && entry->responseState != 3 && !entry->abortedByResponder)
        entry->responder->abortRequest();
    delete entry;
}

void SRH::startResponse(const AAPIRequest* request, const AAPIResponse* response) {
    DlogFunc(DLOG_DEBUG, "%s: starting response for %s\n", "startResponse", request->toString().c_str());
    PendingSRequest* entry = find(static_cast<unsigned>(request->mSeq));
    if (!entry) {
        DlogFunc(DLOG_ERROR, "%s: discarding response for non-existent request (seq=%d)\n", "startResponse",
                 request->mSeq);
        return;
    }
    if (entry->responseState != 0) {
        DlogFunc(DLOG_ERROR, "%s: starting response twice (%s)\n", "startResponse", entry->toString().c_str());
        // Set before drop, so that erase does not call abortRequest on the responder that made the
        // mistake.
        entry->abortedByResponder = true;
        drop(entry, false);
        return;
    }
    // Only recorded here; the header is encoded when queueBody gets the first piece or the end
    // marker.
    entry->response = *response;
    entry->responseState = 1;
    if (entry->requestState == 2) entry->mTimer = timeoutOf(entry);
}

bool SRH::queueBody(PendingSRequest* entry, uskb* piece) {
    SkbList frames;
    bool ok = AAPIConnWire::encodeSegmentToPDUs(piece, AAPI_RESP_BODY, entry->request->mSeq, frames);
    // The header goes out once, ahead of the first body frames. The body is encoded first, so if
    // that fails nothing has been queued.
    if (ok && entry->responseState == 1) {
        uskb* hdr = AAPIConnWire::encodeRespHdrAndTLVs(entry->response, entry->request->mSeq);
        if (!hdr) return false;
        entry->mOutputQueue.push_back(hdr);
        entry->responseState = 2;
    }
    if (!ok) return false;
    while (uskb* frame = frames.pop_front()) entry->mOutputQueue.push_back(frame);
    return true;
}

int SRH::sendResponseBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) {
    DlogFunc(DLOG_DEBUG, "%s: got %d bytes of body for %s\n", "sendResponseBody", piece->length(),
             request->toString().c_str());
    PendingSRequest* entry = find(static_cast<unsigned>(request->mSeq));
    if (!entry) {
        DlogFunc(DLOG_ERROR, "%s: discarding segment for non-existent request (seq=%d)\n", "sendResponseBody",
                 request->mSeq);
        delete piece;
        return kAsyncIOError;
    }
    if (entry->responseState != 1 && entry->responseState != 2) {
        DlogFunc(DLOG_ERROR, "%s: Got a body segment in illegal state %d (%s)\n", "sendResponseBody",
                 entry->responseState, entry->toString().c_str());
        delete piece;
        entry->abortedByResponder = true;
        drop(entry, true);
        return kAsyncIOError;
    }
    // An empty piece is how endResponse marks the end, so one from the responder is swallowed
    // instead of being queued.
    if (piece->length() == 0) {
        delete piece;
        return kAsyncOK;
    }
    if (entry->requestState == 2) entry->mTimer = timeoutOf(entry);
    // One piece per request is queued at a time. On kAsyncWouldBlock the piece is neither queued
    // nor deleted and stays with the caller; sender is called back once the queue has emptied.
    if (!entry->mOutputQueue.empty()) {
        entry->waitingSender = sender;
        return kAsyncWouldBlock;
    }
    if (!queueBody(entry, piece)) {
        entry->abortedByResponder = true;
        drop(entry, true);
        return kAsyncIOError;
    }
    // The piece is used up by now, even when the engine's refusal turns the result into an error.
    return mEngine->outputQueueChanged() ? kAsyncOK : kAsyncIOError;
}

void SRH::endResponse(const AAPIRequest* request) {
    DlogFunc(DLOG_DEBUG, "%s: ending response for %s\n", "endResponse", request->toString().c_str());
    PendingSRequest* entry = find(static_cast<unsigned>(request->mSeq));
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "%s: silently discarding end-response for non-existent request (seq=%d)\n",
                 "endResponse", request->mSeq);
        return;
    }
    if (entry->responseState != 1 && entry->responseState != 2) {
        DlogFunc(DLOG_ERROR, "%s: Got a body segment in illegal state %d (%s)\n", "endResponse",
                 entry->responseState, entry->toString().c_str());
        entry->abortedByResponder = true;
        drop(entry, true);
        return;
    }
    // The zero-length piece becomes the end marker. It also brings out the header when the
    // response has no body, and it may queue behind frames still waiting.
    uskb* marker = uskb::alloc_uskb(0, kAAPIHeadroom);
    if (!marker || !queueBody(entry, marker)) {
        if (!marker) DlogFunc(DLOG_ERROR, "API Error: out of memory\n");
        entry->abortedByResponder = true;
        drop(entry, true);
        return;
    }
    entry->responseState = 3;
    // After the end there is nothing more to send, so the sender must not be called back.
    entry->waitingSender = nullptr;
    mEngine->outputQueueChanged();
}

void SRH::abortResponse(const AAPIRequest* request) {
    DlogFunc(DLOG_DEBUG, "%s: aborting response for %s\n", "abortResponse", request->toString().c_str());
    PendingSRequest* entry = find(static_cast<unsigned>(request->mSeq));
    if (!entry) {
        DlogFunc(DLOG_ERROR, "%s: cannot abort a request I don't have (%s)\n", "abortResponse",
                 request->toString().c_str());
        return;
    }
    entry->abortedByResponder = true;
    drop(entry, true);
}

uskb* SRH::getNextTxPDU() {
    PendingSRequest* entry = nextReadyAfter(
        mRequests, mCursor, [](PendingSRequest* e) { return !e->mOutputQueue.empty(); });
    if (!entry) return nullptr;
    // Remembers the entry served last, which the next search is given as its starting point.
    mCursor = entry;
    uskb* frame = entry->mOutputQueue.pop_front();
    if (entry->mOutputQueue.empty() && entry->waitingSender) {
        AsyncMsgCallback* sender = entry->waitingSender;
        // Cleared before the call, because sendNow may offer another piece and register the sender
        // again.
        entry->waitingSender = nullptr;
        {
            RefGuard<PendingSRequest> guard(entry);
            sender->sendNow();
        }
        // The sender dropped its own request. The frame is already off the queue, so it is still
        // returned.
        if (entry->erasePending) {
            erase(entry, true);
            return frame;
        }
    }
    // sendNow may have queued more, so the queue is checked again. canErase holds the entry back
    // when this runs inside a call into its responder; endRequest erases it then.
    if (entry->requestState == 2 && entry->responseState == 3 && entry->mOutputQueue.empty() && entry->canErase())
        erase(entry, false);
    return frame;
}

bool SRH::poll() {
    // Erasing calls responders, which may remove other entries, so the walk uses a copy and checks
    // each entry with alive first.
    std::vector<std::pair<PendingSRequest*, uint64_t>> snapshot;
    for (PendingSRequest* entry : mRequests) snapshot.emplace_back(entry, entry->serial);
    bool erased = false;
    for (auto [entry, serial] : snapshot) {
        if (!alive(entry, serial)) continue;
        if (entry->requestState == 0) continue;
        // The responder is not timed while its output is still waiting to be taken.
        if (entry->requestState == 2 && !entry->mOutputQueue.empty()) continue;
        ZV_ASSERT(entry->mTimer > 0);
        if (--entry->mTimer > 0) continue;
        DlogFunc(DLOG_DEBUG, "%s: Timing out pending request %s\n", "poll", entry->toString().c_str());
        if (!entry->canErase()) {
            entry->erasePending = true;
            continue;
        }
        erase(entry, true);
        erased = true;
    }
    // The engine is told once for the whole pass, and its answer becomes the result; with nothing
    // erased the result is true.
    return erased ? mEngine->requestStatsChanged() : true;
}
