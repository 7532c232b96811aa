/*
 * Runs the requests that this end starts on a connection. Each gets a sequence number and an entry
 * with its own queue of frames; getNextTxPDU hands these out, while startResponse,
 * sendResponseBody and endResponse feed the peer's answer to the entry with that number. An entry
 * goes once request and response have both ended, or earlier through a cancel, a timeout or a
 * response out of order. One kind of entry passes the answer on piece by piece, the other collects
 * it and delivers it whole. Channels may cancel requests from inside their calls, so an entry is
 * checked with alive before it is used again.
 */
#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIConnHandlerImpl.h"
#include "libaapi/AAPIConnWire.h"

#include <cstdio>
#include <cstring>
#include <vector>

using CRH = AAPIConnHandler::impl::CliRequestHandler;

namespace {
// Counted in calls of poll, so its length in time depends on how often poll runs.
constexpr int kRequestTimer = 600;
constexpr size_t kMaxPending = 50;
// E_ReqEnded means that the end marker is queued, not that it was sent; frames may still be
// waiting.
enum { E_ReqIdle = 0, E_ReqSending = 1, E_ReqEnded = 2 };
enum { E_RespNone = 0, E_RespHeader = 1, E_RespEnded = 2 };
}  // namespace

// One request with its unsent frames and the progress of both directions. The virtual methods are
// where the two kinds of entry differ.
class CRH::PendingCRequest {
public:
    PendingCRequest(AAPIConnHandler* conn, int seq, eAAPIMethod method, const std::string& uri)
        : request(conn, seq, method, AAPISessionID(), nullptr, uri) {}
    virtual ~PendingCRequest() = default;
    virtual void abortResponse() = 0;
    virtual void startResponse_internal(const AAPIResponse* response) = 0;
    // False when the entry must be erased with abort.
    virtual bool sendResponseBody_internal(uskb* piece) = 0;
    virtual void endResponse_internal() = 0;
    virtual bool start_internal() { return true; }

    bool responseComplete() const { return responseState == E_RespEnded; }
    std::string toString() const {
        char text[128];
        snprintf(text, sizeof text, "seq=%d,Rx=%d,Tx=%d, timer=%d, qlen=%d ", request.mSeq, mReqState, responseState,
                 mTimer, queue.size());
        return text + request.toString();
    }

    // Its address is the caller's handle for the request and is valid only until the entry is
    // erased.
    AAPIRequest request;
    // Tells this entry from a later one that was allocated at the same address.
    uint64_t serial = 0;
    SkbList queue;
    int mReqState = E_ReqIdle;
    int responseState = E_RespNone;
    int mTimer = kRequestTimer;
    // While true, the entry is not counted in mNumPartial.
    bool headerNotSent = true;
    // The sender whose piece was turned down by addRequestBody; getNextTxPDU wakes it once, when
    // the queue has run empty.
    AsyncMsgCallback* waitingSender = nullptr;
    std::string responseBody;
    AAPIResponse response;
};

namespace {
class PendingCRequest_NonBuffered : public CRH::PendingCRequest {
public:
    PendingCRequest_NonBuffered(AAPIConnHandler* conn, int seq, eAAPIMethod method, const std::string& uri,
                                AAPIResponseChannel* channel)
        : PendingCRequest(conn, seq, method, uri), mChannel(channel) {}
    void abortResponse() override { mChannel->abortResponse(&request); }
    void startResponse_internal(const AAPIResponse* header) override { mChannel->startResponse(&request, header); }
    // Returns true whatever the channel answers, so a piece it did not take does not end the
    // request.
    bool sendResponseBody_internal(uskb* piece) override {
        // A piece the channel did not take is not offered again.
        if (mChannel->sendResponseBody(&request, piece, nullptr) == kAsyncWouldBlock) delete piece;
        return true;
    }
    void endResponse_internal() override { mChannel->endResponse(&request); }

private:
    AAPIResponseChannel* mChannel;
};

// Keeps its own copy of the request body, so the caller's string need not outlive the start call.
// The channel hears nothing until the response has ended or is aborted.
class PendingCRequest_Buffered : public CRH::PendingCRequest {
public:
    PendingCRequest_Buffered(AAPIConnHandler* conn, int seq, eAAPIMethod method, const std::string& uri,
                             const std::string& body, AAPIBufferedResponseChannel* channel)
        : PendingCRequest(conn, seq, method, uri), mChannel(channel), mRequestBody(body) {}
    void abortResponse() override { mChannel->abortResponse(&request); }
    void startResponse_internal(const AAPIResponse* header) override { response = *header; }
    bool sendResponseBody_internal(uskb* piece) override {
        size_t would = responseBody.size() + static_cast<size_t>(piece->length());
        // A negative limit becomes a very large one: -1 turns into 4294967295.
        size_t max = static_cast<unsigned>(mChannel->maxBodySize());
        // Tested before the append, so the body never passes the limit: with a limit of 1000 and
        // 900 bytes held, a piece of 100 fits and one of 101 is refused.
        if (would > max) {
            DlogFunc(DLOG_DEBUG, "Response to size to buffered client request exceeded (max=%d, would be %zd)\n",
                     mChannel->maxBodySize(), static_cast<ssize_t>(would));
            delete piece;
            return false;
        }
        responseBody.append(piece->data(), piece->length());
        delete piece;
        return true;
    }
    void endResponse_internal() override { mChannel->rcvResponse(&request, response, responseBody); }
    bool start_internal() override {
        uskb* segment = nullptr;
        size_t left = mRequestBody.size();
        const char* from = mRequestBody.data();
        // Pieces of the largest frame size, so each becomes one frame in its own buffer.
        while (left > 0) {
            // A body five bytes longer than two full payloads gives two full pieces and one of 5;
            // an empty body gives none.
            int c = left < static_cast<size_t>(kAAPIMaxPayload) ? static_cast<int>(left) : kAAPIMaxPayload;
            segment = uskb::alloc_uskb(c, kAAPIHeadroom);
            if (!segment) {
                DlogFunc(DLOG_ERROR, "API Error: out of memory\n");
                return false;
            }
            segment->put(c);
            memcpy(segment->data(), from, c);
            if (!AAPIConnWire::encodeSegmentToPDUs(segment, AAPI_REQ_BODY, request.mSeq, queue)) return false;
            from += c;
            left -= c;
        }
        // The queued frames hold the bytes now. The swap gives the memory back, which clear need
        // not do.
        std::string().swap(mRequestBody);
        return true;
    }

private:
    AAPIBufferedResponseChannel* mChannel;
    std::string mRequestBody;
};
}  // namespace

// Erases with abort, so that channels still waiting for a response are told. The front is fetched
// anew each time because erase changes the list.
CRH::~CliRequestHandler() {
    while (!mRequests.empty()) erase(mRequests.front(), true);
}

CRH::PendingCRequest* CRH::find(unsigned seq) {
    for (PendingCRequest* entry : mRequests)
        if (static_cast<unsigned>(entry->request.mSeq) == seq) return entry;
    return nullptr;
}

// Compares addresses only; the request itself is not read.
CRH::PendingCRequest* CRH::find(const AAPIRequest* request) {
    for (PendingCRequest* entry : mRequests)
        if (&entry->request == request) return entry;
    return nullptr;
}

// Reads only entries that are in the list, so a pointer to a deleted entry may be passed. If the
// address was reused, the serial differs, say 8 where the caller noted 7, and the result is false.
bool CRH::alive(PendingCRequest* entry, uint64_t serial) {
    for (PendingCRequest* e : mRequests)
        if (e == entry) return e->serial == serial;
    return false;
}

// Asked before a number is drawn or an entry made, so a refused start changes nothing.
bool CRH::refuse(const std::string& uri) {
    if (mRequests.size() >= kMaxPending) {
        DlogFunc(DLOG_DEBUG, "API: Too many pending client requests for connection %p\n",
                 static_cast<void*>(mEngine->mOwner));
        return true;
    }
    // The peer would end the whole connection over it, taking every other
    // request with it.
    if (uri.size() > static_cast<size_t>(kAAPIMaxURILen)) {
        DlogFunc(DLOG_ERROR, "API: refusing a request URI of %zu bytes (limit %d)\n", uri.size(), kAAPIMaxURILen);
        return true;
    }
    return false;
}

// Skips numbers still in use, since responses are matched by number alone: after 7, with 8
// pending, the result is 9. The loop ends because refuse keeps the list at 50 entries or fewer,
// far below the range of the number.
uint16_t CRH::nextSeq() {
    do {
        ++mLastSeq;
    } while (find(mLastSeq));
    return mLastSeq;
}

// Lists the entry and queues the request header ahead of any body. Nothing is sent here; frames
// leave through getNextTxPDU.
AAPIRequest* CRH::add(PendingCRequest* entry) {
    entry->serial = ++mNextSerial;
    mRequests.push_back(entry);
    ZV_ASSERT(entry->mReqState == E_ReqIdle);
    if (uskb* hdr = AAPIConnWire::encodeReqHdr(entry->request)) entry->queue.push_back(hdr);
    entry->mReqState = E_ReqSending;
    entry->mTimer = kRequestTimer;
    return &entry->request;
}

AAPIRequest* CRH::startRequest_nonBuffered(eAAPIMethod method, const std::string& uri,
                                           AAPIResponseChannel* channel) {
    if (refuse(uri)) return nullptr;
    return add(new PendingCRequest_NonBuffered(mEngine->mOwner, nextSeq(), method, uri, channel));
}

AAPIRequest* CRH::startRequest_buffered(eAAPIMethod method, const std::string& uri, const std::string& body,
                                        AAPIBufferedResponseChannel* channel) {
    if (refuse(uri)) return nullptr;
    auto* entry = new PendingCRequest_Buffered(mEngine->mOwner, nextSeq(), method, uri, body, channel);
    AAPIRequest* request = add(entry);
    if (entry->start_internal()) queueEnd(entry);
    return request;
}

// Closes the request body with an empty AAPI_REQ_BODY segment. From here on addRequestBody refuses
// pieces, and the timer starts afresh for the wait on the peer.
bool CRH::queueEnd(PendingCRequest* entry) {
    uskb* marker = uskb::alloc_uskb(0, kAAPIHeadroom);
    if (!marker) {
        DlogFunc(DLOG_ERROR, "API Error: out of memory\n");
        return false;
    }
    if (!AAPIConnWire::encodeSegmentToPDUs(marker, AAPI_REQ_BODY, entry->request.mSeq, entry->queue)) return false;
    entry->mReqState = E_ReqEnded;
    entry->mTimer = kRequestTimer;
    entry->waitingSender = nullptr;
    return true;
}

// On kAsyncWouldBlock the piece stays with the caller, to be offered again after sendNow; an
// unknown request, a wrong state or an empty piece gets it deleted here.
int CRH::addRequestBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) {
    PendingCRequest* entry = find(request);
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "API Error: client request with sequence %d not found\n", request->mSeq);
        delete piece;
        return kAsyncIOError;
    }
    if (entry->mReqState != E_ReqSending) {
        DlogFunc(DLOG_DEBUG, "Adding body in wrong state %s\n", entry->toString().c_str());
        delete piece;
        return kAsyncIOError;
    }
    // Queued, an empty piece would look like the end marker of queueEnd.
    if (piece->length() == 0) {
        delete piece;
        return kAsyncOK;
    }
    entry->mTimer = kRequestTimer;
    // Tested before encoding: with the header and one body frame waiting the piece is turned away,
    // with only one frame waiting it is taken.
    if (entry->queue.size() >= 2) {
        entry->waitingSender = sender;
        return kAsyncWouldBlock;
    }
    return AAPIConnWire::encodeSegmentToPDUs(piece, AAPI_REQ_BODY, entry->request.mSeq, entry->queue)
               ? kAsyncOK
               : kAsyncIOError;
}

void CRH::endRequest(const AAPIRequest* request) {
    PendingCRequest* entry = find(request);
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "API Error: ending client request with sequence %d not found\n", request->mSeq);
        return;
    }
    if (entry->mReqState != E_ReqSending) {
        DlogFunc(DLOG_DEBUG, "%s: Got an end request in illegal state (%s)\n", "endRequest",
                 entry->toString().c_str());
        return;
    }
    queueEnd(entry);
    if (entry->responseComplete()) erase(entry, false);
}

// Erases without abort, so the channel gets no abortResponse for a request its own side gave up.
void CRH::cancelRequest(const AAPIRequest* request) {
    PendingCRequest* entry = find(request);
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "API Error: cancelled client request with sequence %d not found\n", request->mSeq);
        return;
    }
    erase(entry, false);
}

// Searches on from mCursor, the entry served last, so that entries take turns. With mayStartNew
// false only requests whose first frame has already gone out qualify. The frame returned has left
// the queue and belongs to the caller.
uskb* CRH::getNextTxPDU(bool mayStartNew) {
    PendingCRequest* entry = nextReadyAfter(mRequests, mCursor, [mayStartNew](PendingCRequest* e) {
        return !e->queue.empty() && (mayStartNew || !e->headerNotSent);
    });
    if (!entry) return nullptr;
    mCursor = entry;
    uskb* frame = entry->queue.pop_front();
    // mNumPartial counts requests whose first frame was taken and whose last was not: up here,
    // down at the last frame below, or in erase if the entry goes in between.
    if (entry->headerNotSent) {
        entry->headerNotSent = false;
        ++mNumPartial;
    }
    // An empty queue alone does not finish a request, as more body may follow until the end marker
    // is queued.
    if (entry->mReqState == E_ReqEnded && entry->queue.empty()) {
        ZV_ASSERT(mNumPartial > 0);
        --mNumPartial;
        if (entry->responseComplete()) erase(entry, false);
        return frame;
    }
    if (entry->queue.empty() && entry->waitingSender) {
        AsyncMsgCallback* sender = entry->waitingSender;
        // Cleared before the call, because sendNow may lead back to addRequestBody, which can set
        // it again. The entry is not touched after the call, since the sender might also cancel
        // it.
        entry->waitingSender = nullptr;
        sender->sendNow();
    }
    return frame;
}

void CRH::startResponse(unsigned seq, const AAPIResponse* response) {
    PendingCRequest* entry = find(seq);
    // Not an error: the answer to a request that was cancelled or timed out may still arrive.
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "silently discarding client start-response with sequence %d\n", static_cast<int>(seq));
        return;
    }
    if (entry->responseState != E_RespNone) {
        DlogFunc(DLOG_DEBUG, "Discarding a double response header %s\n", entry->toString().c_str());
        erase(entry, true);
        mEngine->clientQueueChanged();
        return;
    }
    entry->responseState = E_RespHeader;
    // Until the request has ended, its timer is restarted by addRequestBody instead.
    if (entry->mReqState == E_ReqEnded) entry->mTimer = kRequestTimer;
    entry->startResponse_internal(response);
}

// Takes over the piece: it is deleted here when there is no entry for it or the state is wrong,
// and otherwise handed to the entry.
void CRH::sendResponseBody(unsigned seq, uskb* piece) {
    PendingCRequest* entry = find(seq);
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "silently discarding client response-body with sequence %d\n", static_cast<int>(seq));
        delete piece;
        return;
    }
    if (entry->responseState != E_RespHeader) {
        DlogFunc(DLOG_DEBUG, "Discarding out-of-state response body %s\n", entry->toString().c_str());
        delete piece;
        erase(entry, true);
        mEngine->clientQueueChanged();
        return;
    }
    if (entry->mReqState == E_ReqEnded) entry->mTimer = kRequestTimer;
    // Noted before the call, since the entry may be deleted inside it and could not be read
    // afterwards.
    uint64_t serial = entry->serial;
    if (!entry->sendResponseBody_internal(piece) && alive(entry, serial)) {
        erase(entry, true);
        mEngine->clientQueueChanged();
    }
}

void CRH::endResponse(unsigned seq) {
    PendingCRequest* entry = find(seq);
    if (!entry) {
        DlogFunc(DLOG_DEBUG, "silently discarding client end-response with sequence %d\n", static_cast<int>(seq));
        return;
    }
    if (entry->responseState != E_RespHeader) {
        DlogFunc(DLOG_DEBUG, "Discarding out-of-state response ending %s\n", entry->toString().c_str());
        erase(entry, true);
        mEngine->clientQueueChanged();
        return;
    }
    // Set before the call, so that a later erase with abort sends no abortResponse to a channel
    // that has its full answer. If the request is still being sent, the entry stays listed.
    entry->responseState = E_RespEnded;
    uint64_t serial = entry->serial;
    entry->endResponse_internal();
    // The channel may have cancelled the request from inside its call.
    if (alive(entry, serial) && entry->mReqState == E_ReqEnded) {
        erase(entry, false);
        mEngine->clientQueueChanged();
    }
}

// The single place where an entry is unlisted and deleted; no pointer to it may be used
// afterwards.
void CRH::erase(PendingCRequest* entry, bool abort) {
    DlogFunc(DLOG_DEBUG, "Erasing client request abortIfAlive=%d %s\n", abort ? 1 : 0, entry->toString().c_str());
    // Skips entries that never started and those whose last frame is out; getNextTxPDU has already
    // counted the latter down.
    if (!entry->headerNotSent && !(entry->mReqState == E_ReqEnded && entry->queue.empty())) {
        ZV_ASSERT(mNumPartial > 0);
        --mNumPartial;
    }
    // Unlisted before abortResponse, so that a channel cancelling the same request from inside
    // that call does not find it and delete it a second time.
    mRequests.remove(entry);
    if (mCursor == entry) mCursor = nullptr;
    if (mRequests.empty()) ZV_ASSERT(mNumPartial == 0);
    if (abort && !entry->responseComplete()) entry->abortResponse();
    delete entry;
}

// Ages the waiting requests by one step and aborts those whose timer has run out.
void CRH::poll() {
    // A copy, because an abort may let a channel change mRequests during the loop; alive then
    // skips entries that have gone.
    std::vector<std::pair<PendingCRequest*, uint64_t>> snapshot;
    for (PendingCRequest* entry : mRequests) snapshot.emplace_back(entry, entry->serial);
    bool erased = false;
    for (auto [entry, serial] : snapshot) {
        if (!alive(entry, serial)) continue;
        // The timer stands still while frames of an unfinished request wait to go out. It runs
        // when the sender owes more body or the peer owes the response.
        if (entry->mReqState != E_ReqEnded && !entry->queue.empty()) continue;
        if (entry->mReqState == E_ReqEnded) ZV_ASSERT(!entry->responseComplete());
        ZV_ASSERT(entry->mTimer > 0);
        // Starting from 600, the 600th counted poll without a restart brings it to 0 and the
        // request is erased.
        if (--entry->mTimer > 0) continue;
        DlogFunc(DLOG_DEBUG, "%s: Timing out initiated request %s\n", "poll", entry->toString().c_str());
        erase(entry, true);
        erased = true;
    }
    // One notice after the loop covers all the entries erased in it.
    if (erased) mEngine->clientQueueChanged();
}
