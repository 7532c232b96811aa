#pragma once
// The engine behind AAPIConnHandler: input and output state machines run
// together in passes, plus the tables of received (server) and sent
// (client) requests. Private to the AAPI library. Main thread only.
#include "common/PeerIdentity.h"
#include "common/SkbList.h"
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libagent/ConnectionSocketHandlers.h"
#include "libagent/GenericCommand.h"
#include "libagent/IdleServiceHandler.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

class ServiceDispatcher;
class AAPISResponder;

// Round robin over a request table: the first entry after the cursor
// (wrapping round, the cursor itself last) that ready accepts, else null.
template <class Entry, class Ready>
Entry* nextReadyAfter(const std::list<Entry*>& entries, Entry* cursor, Ready ready) {
    if (entries.empty()) return nullptr;
    auto start = entries.begin();
    if (cursor) {
        auto at = std::find(entries.begin(), entries.end(), cursor);
        if (at != entries.end() && ++at != entries.end()) start = at;
    }
    auto it = start;
    do {
        if (ready(*it)) return *it;
        if (++it == entries.end()) it = entries.begin();
    } while (it != start);
    return nullptr;
}

class AAPIConnHandler::impl {
public:
    enum eInputState { Init = 0, Receiving, Dispatching, WaitResponders, ITerminated, IClientTimeout };
    enum eOutputState { Idle = 0, Sending, OTerminated, OClientTimeout };

    class SrvRequestHandler;
    class CliRequestHandler;

    impl(AAPIConnHandler* owner, AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter, AAPISResponseMap* map,
         const char* name);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    bool runStateMachines();
    void requestTermination(const char* who, int line);
    bool isTerminated() const { return mInputState == ITerminated && mOutputState == OTerminated; }
    bool start();
    void stop();
    void tick();
    // Picks the next frame to transmit; true when one was picked.
    bool updateTxPDU();
    // Client-side operations: let the loop run the machines when a frame waits.
    void afterClientOp();
    void getStats(AAPIConnStats& stats);

    // Events of the tables; false when the connection ended.
    bool outputQueueChanged();
    bool clientQueueChanged();
    bool requestStatsChanged();

    static const char* inputStateName(int state);
    static const char* outputStateName(int state);

    AAPIConnHandler* mOwner;
    AAPIConnectionCallback* mCallback = nullptr;
    AAPISSessionManager* mSessionManager = nullptr;
    NASSession* mBoundSession = nullptr;
    PeerIdentity mPeer;
    AsyncPDURcvr* mRcvr;
    AsyncPDUXmitter* mXmitter;
    int mIdleTimeout = 43200;
    ServiceDispatcher* mDispatcher;
    SrvRequestHandler* mSrv = nullptr;
    CliRequestHandler* mCli = nullptr;

private:
    class TimerCback : public IdleServiceHandler {
    public:
        explicit TimerCback(impl* engine) : mEngine(engine) { setInterval(1); }
        void IdleHandler() override { mEngine->tick(); }

    private:
        impl* mEngine;
    };
    class DeferredVisitCmd : public GenericCommand {
    public:
        explicit DeferredVisitCmd(impl* engine) : mEngine(engine) {}
        void operator()() override { mEngine->runStateMachines(); }

    private:
        impl* mEngine;
    };

    void doRead();
    void doWrite();
    void inputStep();
    void outputStep();
    void enterInput(eInputState state);
    void enterOutput(eOutputState state);
    void updateSReqStats();
    void dispatchRxPDU();
    void dispatchRequestHdr(uskb* pdu, bool vouched, unsigned seq);
    void dispatchResponseHdr(uskb* pdu, unsigned seq);
    void applyReadiness();

    std::unique_ptr<ConnectionSocketHandlers> mSockets;
    TimerCback* mTick = nullptr;
    DeferredVisitCmd* mDeferredVisit = nullptr;
    int mInputTimer = 0;
    bool mInputTimerArmed = false;
    int mOutputTimer = 0;
    int mCompleteWaiting = 0;
    int mUnanswered = 0;
    int mPartial = 0;
    int mCliPartialSnapshot = 0;
    uskb* mCurRxPDU = nullptr;
    uskb* mCurTxPDU = nullptr;
    bool mPicking = false;
    bool mWrittenThisPass = false;
    bool mLastFromServer = false;
    bool mWantRead = false;
    bool mReadBlocked = false;
    int mReadInterest = 0;
    bool mWantWrite = false;
    bool mWriteBlocked = false;
    int mWriteInterest = 0;
    bool mStartRequested = false;
    bool mTerminationRequested = false;
    eInputState mInputState = Init;
    eInputState mPrevInputState = Init;
    eOutputState mOutputState = Idle;
    eOutputState mPrevOutputState = Idle;
    bool mChanged = false;
    bool mInputChanged = false;
    bool mOutputChanged = false;
    bool mRunning = false;
    int mRequestDelay = 0;
    char mName[33];
};

// The table of requests the peer sent and this side has not finished; the
// channel through which their responders answer.
class AAPIConnHandler::impl::SrvRequestHandler : public AAPIResponseChannel {
public:
    SrvRequestHandler(impl* engine, AAPISResponseMap* map) : mEngine(engine), mMap(map) {}
    ~SrvRequestHandler() override;

    // Takes the request; false: the connection must end.
    bool startRequset(AAPIRequest* request);
    void rcvRequestBody(unsigned seq, uskb* piece);
    void endRequest(unsigned seq);
    uskb* getNextTxPDU();
    bool poll();
    void changeResponseMap(AAPISResponseMap* map) { mMap = map; }
    int pending() const { return mPending; }
    int partial() const { return mPartialCount; }
    // Complete requests whose responder has not ended its answer.
    int unanswered() const;

    void startResponse(const AAPIRequest* request, const AAPIResponse* response) override;
    int sendResponseBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) override;
    void endResponse(const AAPIRequest* request) override;
    void abortResponse(const AAPIRequest* request) override;

private:
    struct PendingSRequest {
        PendingSRequest(AAPIRequest* req, AAPISResponder* resp) : request(req), responder(resp) {}
        ~PendingSRequest();
        bool canErase() const { return mRefCnt == 0; }
        std::string toString() const;

        AAPIRequest* request;
        AAPISResponder* responder;
        int requestState = 0;
        int mTimer = 600;
        SkbList mOutputQueue;
        AAPIResponse response;
        int responseState = 0;
        bool erasePending = false;
        int mRefCnt = 0;
        AsyncMsgCallback* waitingSender = nullptr;
        // The responder gave the request up itself: no abort goes back to it.
        bool abortedByResponder = false;
        // Tells a live entry from a new one at a recycled address.
        uint64_t serial = 0;
    };

    PendingSRequest* find(unsigned seq);
    bool alive(PendingSRequest* entry, uint64_t serial);
    void drop(PendingSRequest* entry, bool tellEngine);
    void erase(PendingSRequest* entry, bool abort);
    void afterResponderCall(PendingSRequest* entry);
    int timeoutOf(PendingSRequest* entry);
    // Cuts the piece into body frames behind the held-back header; false on failure.
    bool queueBody(PendingSRequest* entry, uskb* piece);

    impl* mEngine;
    AAPISResponseMap* mMap;
    std::list<PendingSRequest*> mRequests;  // newest first
    int mPending = 0;
    int mPartialCount = 0;
    PendingSRequest* mCursor = nullptr;
    uint64_t mNextSerial = 0;
};

// The requests this side sent and whose answers have not arrived.
class AAPIConnHandler::impl::CliRequestHandler {
public:
    explicit CliRequestHandler(impl* engine) : mEngine(engine) {}
    ~CliRequestHandler();

    AAPIRequest* startRequest_nonBuffered(eAAPIMethod method, const std::string& uri, AAPIResponseChannel* channel);
    AAPIRequest* startRequest_buffered(eAAPIMethod method, const std::string& uri, const std::string& body,
                                       AAPIBufferedResponseChannel* channel);
    int addRequestBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender);
    void endRequest(const AAPIRequest* request);
    void cancelRequest(const AAPIRequest* request);

    uskb* getNextTxPDU(bool mayStartNew);
    void startResponse(unsigned seq, const AAPIResponse* response);
    void sendResponseBody(unsigned seq, uskb* piece);
    void endResponse(unsigned seq);
    void poll();

    int mNumPartial = 0;

    class PendingCRequest;

private:
    PendingCRequest* find(unsigned seq);
    PendingCRequest* find(const AAPIRequest* request);
    // Whether the entry is still listed; callbacks may erase it and a new
    // entry may take its address, hence the serial.
    bool alive(PendingCRequest* entry, uint64_t serial);
    bool refuse(const std::string& uri);
    AAPIRequest* add(PendingCRequest* entry);
    bool queueEnd(PendingCRequest* entry);
    void erase(PendingCRequest* entry, bool abort);
    uint16_t nextSeq();

    impl* mEngine;
    std::list<PendingCRequest*> mRequests;  // oldest first
    PendingCRequest* mCursor = nullptr;
    uint16_t mLastSeq = 0;
    uint64_t mNextSerial = 0;
};
