/*
 * Runs one connection that carries requests both ways, with mSrv for requests from the peer and
 * mCli for those this side sends. Two state machines in runStateMachines() drive it: the input
 * side reads one frame, dispatches it and waits until few enough requests are open, while the
 * output side sends one frame at a time, taken from mSrv and mCli in turn. Socket events, ticks
 * and queue changes lead into that loop. Failures only set mTerminationRequested; the machines
 * then end themselves and the owner is told through terminated(), after which the object may be
 * gone.
 */
#include "libaapi/AAPIConnHandler.h"

#include "common/Dlog.h"
#include "common/UptimeWait.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnHandlerImpl.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIConnectionCallback.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AAPISessionAccess.h"
#include "libaapi/AsyncPDURcvr.h"
#include "libaapi/AsyncPDUXmitter.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/TimeLogger.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// These limits count tick() calls, not passes of the loop: tick() lowers each running timer by
// one.
constexpr int kOutputLimit = 60;
constexpr int kPartialInputLimit = 60;
constexpr int kMaxCompleteWaiting = 5;
// Answered requests whose frames still wait for the stream. Reading stops
// for them only past what a peer keeping to the 50-request limit can have:
// were answered requests counted against the limit of 5, two busy peers
// would each stop reading while waiting for the other to read.
constexpr int kMaxAnsweredBacklog = 55;
constexpr int kMaxPartial = 5;
// After this time the loop gives way even with work left. mChanged then stays true, and the next
// tick() resumes the run.
constexpr unsigned kRunSliceMs = 1000;
constexpr unsigned kRunReportMs = 10000;
}  // namespace

// ---- public face ----

AAPIConnHandler::AAPIConnHandler(AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter, AAPISResponseMap* map,
                                 const char* name)
    : mImpl(nullptr) {
    // Running out of memory leaves mImpl null instead of failing the construction. The public
    // methods test for that, and isTerminated() then reports true.
    try {
        mImpl = new impl(this, rcvr, xmitter, map, name);
    } catch (const std::bad_alloc&) {
        DlogFunc(DLOG_ERROR, "API Error: out of memory\n");
    }
}

AAPIConnHandler::~AAPIConnHandler() { delete mImpl; }

void AAPIConnHandler::setCallback(AAPIConnectionCallback* callback) {
    if (!mImpl) {
        // Without an engine no later event could tell the owner, so it hears at once. It may
        // destroy the handler inside the call, so nothing is touched afterwards.
        if (callback) callback->terminated(this);
        return;
    }
    mImpl->mCallback = callback;
}

void AAPIConnHandler::setSessionManager(AAPISSessionManager* manager) {
    if (mImpl) mImpl->mSessionManager = manager;
}

AAPISSessionManager* AAPIConnHandler::getSessionManager() { return mImpl ? mImpl->mSessionManager : nullptr; }

void AAPIConnHandler::setPeer(const PeerIdentity& peer) {
    if (mImpl) mImpl->mPeer = peer;
}

void AAPIConnHandler::bindSession(NASSession* session) {
    if (mImpl) mImpl->mBoundSession = session;
}

void AAPIConnHandler::setIdleTimeout(int seconds) {
    // Takes effect the next time the input side enters Receiving, not on a wait already running.
    // Zero means no limit as long as no request is partial.
    if (mImpl) mImpl->mIdleTimeout = seconds;
}

void AAPIConnHandler::changeResponseMap(AAPISResponseMap* map) {
    if (mImpl) mImpl->mSrv->changeResponseMap(map);
}

bool AAPIConnHandler::start() { return mImpl ? mImpl->start() : false; }

void AAPIConnHandler::stop() {
    if (mImpl) mImpl->stop();
}

bool AAPIConnHandler::isTerminated() { return mImpl ? mImpl->isTerminated() : true; }

AAPIRequest* AAPIConnHandler::startRequest(eAAPIMethod method, const std::string& uri,
                                           AAPIResponseChannel* channel) {
    if (!mImpl) return nullptr;
    AAPIRequest* request = mImpl->mCli->startRequest_nonBuffered(method, uri, channel);
    mImpl->afterClientOp();
    return request;
}

AAPIRequest* AAPIConnHandler::startRequest(eAAPIMethod method, const std::string& uri, const std::string& body,
                                           AAPIBufferedResponseChannel* channel) {
    if (!mImpl) return nullptr;
    AAPIRequest* request = mImpl->mCli->startRequest_buffered(method, uri, body, channel);
    mImpl->afterClientOp();
    return request;
}

int AAPIConnHandler::addRequestBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) {
    if (!mImpl) {
        // The piece is taken over from the caller even when there is no engine, so it must be
        // freed here.
        delete piece;
        return kAsyncIOError;
    }
    int rc = mImpl->mCli->addRequestBody(request, piece, sender);
    mImpl->afterClientOp();
    return rc;
}

void AAPIConnHandler::endRequest(const AAPIRequest* request) {
    if (!mImpl) return;
    mImpl->mCli->endRequest(request);
    mImpl->afterClientOp();
}

void AAPIConnHandler::cancelRequest(const AAPIRequest* request) {
    if (mImpl) mImpl->mCli->cancelRequest(request);
}

void AAPIConnHandler::getStats(AAPIConnStats& stats) {
    if (mImpl) mImpl->getStats(stats);
}

// ---- engine ----

AAPIConnHandler::impl::impl(AAPIConnHandler* owner, AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter,
                            AAPISResponseMap* map, const char* name)
    : mOwner(owner), mRcvr(rcvr), mXmitter(xmitter), mDispatcher(ServiceDispatcher::instance()) {
    mName[0] = '\0';
    if (name) {
        // strncpy writes no terminator when it cuts a long name, hence the explicit one below.
        strncpy(mName, name, sizeof mName - 1);
        mName[sizeof mName - 1] = '\0';
    }
    mSrv = new SrvRequestHandler(this, map);
    mCli = new CliRequestHandler(this);
    mSockets = std::make_unique<ConnectionSocketHandlers>(mDispatcher, mRcvr->getFD(), mXmitter->getFD(), mName,
                                                          [this] {
                                                              // A side that would block stays parked until this
                                                              // callback. Both flags are cleared whichever socket
                                                              // woke it, because a side may be waiting for the
                                                              // other direction; one that is still not ready
                                                              // simply parks itself again.
                                                              mReadBlocked = false;
                                                              mWriteBlocked = false;
                                                              runStateMachines();
                                                          });
    mTick = new TimerCback(this);
    mDispatcher->registerIdleHandler(mTick);
    mDeferredVisit = new DeferredVisitCmd(this);
    if (const char* delay = getenv("nasdelay")) {
        char* end = nullptr;
        // Only a whole decimal number from 1 to 999999 counts: "250" delays each request by 250
        // ms, while "250ms" leaves a rest after the digits and is ignored.
        long ms = strtol(delay, &end, 10);
        if (end != delay && *end == '\0' && ms > 0 && ms < 1000000) mRequestDelay = static_cast<int>(ms);
    }
}

AAPIConnHandler::impl::~impl() {
    // The tick and the deferred visit both point back to this object, so the dispatcher has to
    // forget each one before it is deleted.
    mDispatcher->unregisterIdleHandler(mTick);
    delete mTick;
    mDispatcher->cancelDeferred(mDeferredVisit);
    delete mDeferredVisit;
    delete mCurTxPDU;
    delete mCurRxPDU;
    mCurTxPDU = nullptr;
    mCurRxPDU = nullptr;
    delete mCli;
    mCli = nullptr;
    delete mSrv;
    mSrv = nullptr;
}

const char* AAPIConnHandler::impl::inputStateName(int state) {
    static const char* const names[] = {"Init", "Receiving", "Dispatching", "WaitResponders", "Terminated",
                                        "ClientTimeout"};
    return state >= 0 && state < 6 ? names[state] : "?";
}

const char* AAPIConnHandler::impl::outputStateName(int state) {
    static const char* const names[] = {"Idle", "Sending", "Terminated", "ClientTimeout"};
    return state >= 0 && state < 4 ? names[state] : "?";
}

// Only raises the flag, so it may be called from deep inside a dispatch. inputStep() and
// outputStep() each test it and move their own machine to its terminated state.
void AAPIConnHandler::impl::requestTermination(const char* who, int line) {
    DlogFunc(DLOG_DEBUG, "Terminating connection %p (asked by %s line %d)\n", static_cast<void*>(mOwner), who, line);
    mTerminationRequested = true;
}

// False means the connection already ended during this first run, so the callback should be set
// before starting.
bool AAPIConnHandler::impl::start() {
    mStartRequested = true;
    return runStateMachines();
}

void AAPIConnHandler::impl::stop() {
    if (isTerminated()) return;
    DlogFunc(DLOG_DEBUG, "Terminating connection %p (asked by %s line %d)\n", static_cast<void*>(mOwner), "stop",
             __LINE__);
    // The machines are not run here; the deferred visit does that later, which keeps the owner's
    // terminated() out of its own call to stop().
    mTerminationRequested = true;
    mDispatcher->execLater(mDeferredVisit);
}

// Picks a frame for the new client work at once but leaves the run to the deferred visit, so this
// step does not end the connection underneath the caller.
void AAPIConnHandler::impl::afterClientOp() {
    if (updateTxPDU()) mDispatcher->execLater(mDeferredVisit);
}

void AAPIConnHandler::impl::getStats(AAPIConnStats& stats) {
    stats.inputState = mInputState;
    stats.outputState = mOutputState;
    stats.inputTimer = mInputTimer;
    stats.outputTimer = mOutputTimer;
    stats.transmitBusy = mCurTxPDU ? 1 : 0;
    stats.partialRequests = mPartial;
    stats.completeRequestsWaiting = mCompleteWaiting;
}

// The result tells whether the connection still lives. After false the owner may have destroyed
// it, so a caller must return without touching any member.
bool AAPIConnHandler::impl::outputQueueChanged() {
    if (updateTxPDU()) return runStateMachines();
    return !isTerminated();
}

bool AAPIConnHandler::impl::clientQueueChanged() {
    mCliPartialSnapshot = mCli->mNumPartial;
    return outputQueueChanged();
}

bool AAPIConnHandler::impl::requestStatsChanged() {
    updateSReqStats();
    return runStateMachines();
}

void AAPIConnHandler::impl::updateSReqStats() {
    int num_pending = mSrv->pending();
    int num_partial = mSrv->partial();
    ZV_ASSERT(num_pending >= num_partial);
    // Five partial requests are accepted and the sixth ends the connection. The counters below
    // then keep their earlier values. Otherwise 7 pending with 2 partial gives 5 complete ones.
    if (num_partial > kMaxPartial) {
        DlogFunc(DLOG_ERROR, "%s: too many partial requests\n", "updateSReqStats");
        requestTermination("updateSReqStats", __LINE__);
        return;
    }
    mCompleteWaiting = num_pending - num_partial;
    mUnanswered = mSrv->unanswered();
    mPartial = num_partial;
}

bool AAPIConnHandler::impl::updateTxPDU() {
    // mPicking stops a second pick when a handler reports a queue change from inside
    // getNextTxPDU(). mWrittenThisPass holds back a new frame until outputStep() has seen the slot
    // empty: filled earlier, the machine would stay in Sending with mWantWrite already off, and
    // the frame would wait until the timeout.
    if (mPicking || mWrittenThisPass || mCurTxPDU) return false;
    mPicking = true;
    uskb* frame = nullptr;
    // The side that did not send last is asked first, so neither can starve the other. If the
    // server sent last, the client gets the first chance and the server is asked again only when
    // the client has nothing.
    if (!mLastFromServer) {
        frame = mSrv->getNextTxPDU();
        if (frame) {
            updateSReqStats();
            mLastFromServer = true;
        }
    }
    if (!frame) {
        // The flag is true only while fewer than 5 of our own requests are partial. The fifth is
        // thus still possible, which matches what updateSReqStats() tolerates from a peer.
        frame = mCli->getNextTxPDU(mCliPartialSnapshot < kMaxPartial);
        if (frame) {
            mCliPartialSnapshot = mCli->mNumPartial;
            mLastFromServer = false;
        }
    }
    if (!frame) {
        frame = mSrv->getNextTxPDU();
        if (frame) {
            updateSReqStats();
            mLastFromServer = true;
        }
    }
    mCurTxPDU = frame;
    mPicking = false;
    return frame != nullptr;
}

void AAPIConnHandler::impl::doRead() {
    if (!mWantRead || mReadBlocked) return;
    int blockingService = 0;
    uskb* pdu = nullptr;
    int rc = mRcvr->readPDU(pdu, blockingService);
    if (rc == kAsyncWouldBlock) {
        mReadBlocked = true;
        mReadInterest = blockingService ? blockingService : 1;
    } else if (rc == kAsyncOK) {
        mCurRxPDU = pdu;
        // One frame is read at a time: reading stays off until the input side enters Receiving
        // again. This is what slows down a peer whose requests pile up.
        mWantRead = false;
        mReadInterest = 0;
    } else {
        requestTermination("doRead", __LINE__);
    }
}

void AAPIConnHandler::impl::doWrite() {
    if (!mWantWrite || mWriteBlocked) return;
    int blockingService = 0;
    // With no frame at hand poll() lets the transmitter go on with what it already accepted.
    int rc = mCurTxPDU ? mXmitter->write(mCurTxPDU, blockingService) : mXmitter->poll(blockingService);
    if (rc == kAsyncWouldBlock) {
        mWriteBlocked = true;
        mWriteInterest = blockingService ? blockingService : 2;
    } else if (rc == kAsyncOK) {
        // An accepted frame belongs to the transmitter, so the pointer is dropped and not deleted.
        // After a would-block result the frame is still ours and is offered again.
        mCurTxPDU = nullptr;
        mWrittenThisPass = true;
        mOutputTimer = kOutputLimit;
        mWriteInterest = blockingService;
        // The frame was taken, yet the transmitter still names an event to wait for. mWantWrite
        // stays set so that the next wake-up comes back here.
        if (mWriteInterest != 0) {
            mWriteBlocked = true;
        } else {
            mWantWrite = false;
        }
    } else {
        requestTermination("doWrite", __LINE__);
    }
}

bool AAPIConnHandler::impl::runStateMachines() {
    // Handlers called during a pass can report changes and land here again. The outer loop picks
    // up what they changed, so the nested call only says that the connection is alive.
    if (mRunning) return true;
    mRunning = true;
    TimeLogger timer("AAPIConnhandler::impl runStateMachines", "Total run time", kRunReportMs);
    while (!isTerminated()) {
        doRead();
        doWrite();
        timer.CheckTime("After Read and Write");
        // Cleared after the input and output attempts and before the steps, so another pass
        // follows only if a machine changed state in this one.
        mChanged = mInputChanged = mOutputChanged = false;
        if (mInputState != ITerminated) {
            inputStep();
            timer.CheckTime("input state machine");
        }
        // Must be reset before outputStep(): entering Idle there picks the next frame, which
        // updateTxPDU() would otherwise refuse.
        mWrittenThisPass = false;
        if (mOutputState != OTerminated) {
            outputStep();
            timer.CheckTime("output state machine");
        }
        if (timer.getTotalRunTime() >= kRunSliceMs || !mChanged) break;
    }
    unsigned total = timer.getTotalRunTime();
    if (total > kRunReportMs) {
        DlogFunc(DLOG_DEBUG, "AAPIConnHandler::impl spent %u ms in state machine. Client IP: %s\n", total, mName);
        if (mInputChanged)
            DlogFunc(DLOG_DEBUG, "\tIN SM changed: %s -> %s\n", inputStateName(mPrevInputState),
                     inputStateName(mInputState));
        if (mOutputChanged)
            DlogFunc(DLOG_DEBUG, "\tOUT SM changed: %s -> %s\n", outputStateName(mPrevOutputState),
                     outputStateName(mOutputState));
    }
    timer.supressFinalCheck();
    mRunning = false;
    applyReadiness();
    if (isTerminated()) {
        if (mCallback) {
            DlogFunc(DLOG_DEBUG, "%s: Connection %p: terminated, notifying owner...\n", "runStateMachines",
                     static_cast<void*>(mOwner));
            // Clearing the member first makes this the only notice, even if the owner calls back
            // in. The owner may delete the connection during the call, so only the local copy is
            // used and no member is read afterwards.
            AAPIConnectionCallback* callback = mCallback;
            mCallback = nullptr;
            callback->terminated(mOwner);
        }
        return false;
    }
    return true;
}

void AAPIConnHandler::impl::applyReadiness() { mSockets->select(mReadInterest, mWriteInterest); }

void AAPIConnHandler::impl::enterInput(eInputState state) {
    mPrevInputState = mInputState;
    mInputState = state;
    mInputTimer = 0;
    mChanged = mInputChanged = true;
    switch (state) {
        case Receiving:
            mInputTimer = mPartial > 0 ? kPartialInputLimit : mIdleTimeout;
            // A timer of 0 can mean expired or never set. This flag tells them apart, so an idle
            // timeout of 0 does not end the connection at once.
            mInputTimerArmed = mPartial > 0 || mIdleTimeout != 0;
            mStartRequested = false;
            mWantRead = true;
            mReadInterest = 3;
            break;
        case Dispatching:
            dispatchRxPDU();
            break;
        case WaitResponders:
            updateSReqStats();
            break;
        case ITerminated:
            mWantRead = false;
            mReadInterest = 0;
            break;
        case IClientTimeout:
            requestTermination("iState_ClientTimeout_Enter", __LINE__);
            break;
        case Init:
            break;
    }
}

void AAPIConnHandler::impl::inputStep() {
    // A start comes before a termination. If both are asked for, Receiving is entered first, which
    // clears the start request, and the next pass terminates.
    if (mStartRequested) {
        enterInput(Receiving);
        return;
    }
    if (mTerminationRequested) {
        enterInput(ITerminated);
        return;
    }
    switch (mInputState) {
        case Init:
        case ITerminated:
        case IClientTimeout:
            break;
        case Receiving:
            if (mCurRxPDU)
                enterInput(Dispatching);
            else if (mInputTimerArmed && mInputTimer == 0)
                enterInput(IClientTimeout);
            break;
        case Dispatching:
            enterInput(WaitResponders);
            break;
        case WaitResponders:
            updateSReqStats();
            // With 4 unanswered and 54 complete requests reading goes on; a fifth unanswered or a
            // 55th complete one holds it. The state then stays as it is, and requestStatsChanged()
            // runs this test again when the counts move.
            if (mUnanswered < kMaxCompleteWaiting && mCompleteWaiting < kMaxAnsweredBacklog) enterInput(Receiving);
            break;
        default:
            DlogFunc(DLOG_ERROR, "%s: unknown state %d\n", "iStateMachineStep", static_cast<int>(mInputState));
            requestTermination("iStateMachineStep", __LINE__);
    }
}

void AAPIConnHandler::impl::enterOutput(eOutputState state) {
    mPrevOutputState = mOutputState;
    mOutputState = state;
    mOutputTimer = 0;
    mChanged = mOutputChanged = true;
    switch (state) {
        case Idle:
            // A frame picked here is noticed by the next pass, which moves on to Sending; the
            // state change itself guarantees that pass.
            updateTxPDU();
            break;
        case Sending:
            mOutputTimer = kOutputLimit;
            mWantWrite = true;
            mWriteInterest = 3;
            break;
        case OTerminated:
            mWantWrite = false;
            mWriteInterest = 0;
            break;
        case OClientTimeout:
            requestTermination("oState_ClientTimeout_Enter", __LINE__);
            break;
    }
}

void AAPIConnHandler::impl::outputStep() {
    if (mTerminationRequested) {
        enterOutput(OTerminated);
        return;
    }
    switch (mOutputState) {
        case OTerminated:
        case OClientTimeout:
            break;
        case Sending:
            // An empty slot means that doWrite() has handed the frame over. The timer matters only
            // while a frame is still waiting.
            if (!mCurTxPDU)
                enterOutput(Idle);
            else if (mOutputTimer == 0)
                enterOutput(OClientTimeout);
            break;
        case Idle:
            if (mCurTxPDU) enterOutput(Sending);
            break;
        default:
            DlogFunc(DLOG_ERROR, "%s: unknown state %d\n", "oStateMachineStep", static_cast<int>(mOutputState));
            requestTermination("oStateMachineStep", __LINE__);
    }
}

void AAPIConnHandler::impl::dispatchRxPDU() {
    uskb* pdu = mCurRxPDU;
    ZV_ASSERT(mCurRxPDU && mCurRxPDU->length() >= (int)sizeof(tKOLPHdr));
    // Type and sequence take up the first four bytes, so the length is checked before they are
    // read. A frame refused here or for its type stays in mCurRxPDU and is freed by the
    // destructor.
    if (!pdu || pdu->length() < kKolpHdrLen) {
        requestTermination("dispatchRxPDU", __LINE__);
        return;
    }
    auto* hdr = reinterpret_cast<const unsigned char*>(pdu->data());
    unsigned type = AAPIConnWire::getU16(hdr);
    unsigned seq = AAPIConnWire::getU16(hdr + 2);
    switch (type) {
        case AAPI_REQ_HDR:
        case AAPI_REQ_HDR_UNVOUCHED:
            // The slot is emptied before the frame is used, in this and the other known types. A
            // frame left there would be dispatched again on the next entry to Receiving, and freed
            // a second time by the destructor.
            mCurRxPDU = nullptr;
            pdu->pull(kKolpHdrLen);
            dispatchRequestHdr(pdu, type == AAPI_REQ_HDR, seq);
            delete pdu;
            return;
        case AAPI_RESP_HDR:
            mCurRxPDU = nullptr;
            pdu->pull(kKolpHdrLen);
            dispatchResponseHdr(pdu, seq);
            delete pdu;
            return;
        case AAPI_REQ_BODY:
            mCurRxPDU = nullptr;
            pdu->pull(kKolpHdrLen);
            // A body frame with nothing behind its header marks the end of the body, so a sender
            // cannot use an empty piece for anything else.
            if (pdu->length() == 0) {
                delete pdu;
                DlogFunc(DLOG_DEBUG, "Conn Handler %p: signaling end of request\n", static_cast<void*>(mOwner));
                mSrv->endRequest(seq);
            } else {
                // The handler takes over the frame here, unlike the header frames, which are
                // deleted after parsing.
                mSrv->rcvRequestBody(seq, pdu);
            }
            return;
        case AAPI_RESP_BODY:
            mCurRxPDU = nullptr;
            pdu->pull(kKolpHdrLen);
            if (pdu->length() == 0) {
                delete pdu;
                DlogFunc(DLOG_DEBUG, "Conn Handler %p: signaling end of response\n", static_cast<void*>(mOwner));
                mCli->endResponse(seq);
            } else {
                mCli->sendResponseBody(seq, pdu);
            }
            return;
        case KOLP_KEEP_ALIVE:
            // Nothing is done with the frame, but passing through Dispatching back to Receiving
            // sets the input timer anew, which is what keeps an idle link open.
            mCurRxPDU = nullptr;
            delete pdu;
            return;
        default:
            requestTermination("dispatchRxPDU", __LINE__);
    }
}

void AAPIConnHandler::impl::dispatchRequestHdr(uskb* pdu, bool vouched, unsigned seq) {
    static const char* const where = "dispatchRequestHdr";
    auto* p = reinterpret_cast<const unsigned char*>(pdu->data());
    ssize_t hdrLen = pdu->length();
    // The method, session id and URI length all lie in the fixed part, so nothing may be read
    // before this check. It also keeps the subtraction below from going negative.
    if (hdrLen < kAAPIReqHdrFixedLen) {
        DlogFunc(DLOG_ERROR, "%s: request header length is too small (%zd)\n", where, hdrLen);
        requestTermination(where, __LINE__);
        return;
    }
    int uriLen = static_cast<int>(AAPIConnWire::getU16(p + 18));
    // With 10 bytes behind the fixed part a URI length of 10 passes and 11 ends the connection.
    // Bytes beyond the URI are ignored.
    if (hdrLen - kAAPIReqHdrFixedLen < uriLen) {
        DlogFunc(DLOG_ERROR, "%s: the URI is out of the request header bounds (hdr - len=%zd uri - len=%d)\n", where,
                 hdrLen, uriLen);
        requestTermination(where, __LINE__);
        return;
    }
    if (uriLen > kAAPIMaxURILen) {
        DlogFunc(DLOG_ERROR, "%s: URI length is %d\n", where, uriLen);
        requestTermination(where, __LINE__);
        return;
    }
    int method = p[0];
    if (method >= 4) {
        DlogFunc(DLOG_ERROR, "%s: illegal method %d\n", where, method);
        requestTermination(where, __LINE__);
        return;
    }
    std::string uri(reinterpret_cast<const char*>(p + kAAPIReqHdrFixedLen), uriLen);
    AAPISessionID sessionId;
    NASSession* session = nullptr;
    // A bound session wins over the id in the header, which is then not even read. With neither a
    // bound session nor a manager the request goes on with a null session.
    if (mBoundSession) {
        session = mBoundSession;
        DlogFunc(DLOG_DEBUG, "Conn Handler %p: Using channel - bound session %p\n", static_cast<void*>(mOwner),
                 static_cast<void*>(session));
    } else if (mSessionManager) {
        sessionId = AAPISessionID(p + 2);
        session = mSessionManager->getSession(sessionId);
        // The id is a credential: only its digest goes to the trace.
        DlogFunc(DLOG_DEBUG, "Conn Handler %p: Looked up session ID %s, found session %p\n",
                 static_cast<void*>(mOwner), sessionId.traceDigest().c_str(), static_cast<void*>(session));
    }
    AAPISessionAccess* access = AAPISessionAccess::installed();
    // An unvouched POST on a GUI session is not refused here: it loses its session and is
    // dispatched without one, and the connection stays up. This applies to a bound session as
    // well.
    if (method == AAPI_POST && session && !vouched && access && access->sessionSource(session) == kGUISessionSource) {
        DlogFunc(DLOG_ERROR, "failed on anti - csrf token check for uri:%s\n", uri.c_str());
        session = nullptr;
    }
    if (session && access) access->setRequestConnection(session, mOwner);
    auto* request = new AAPIRequest(mOwner, static_cast<int>(seq), static_cast<eAAPIMethod>(method), sessionId,
                                    session, uri);
    // Set before the request is handed over, since its handling may begin inside that call. A
    // later setPeer() does not change requests already created.
    request->mPeer = mPeer;
    if (mRequestDelay) rs_wait_uptime_ms(static_cast<unsigned>(mRequestDelay));
    if (!mSrv->startRequset(request)) requestTermination(where, __LINE__);
}

void AAPIConnHandler::impl::dispatchResponseHdr(uskb* pdu, unsigned seq) {
    ssize_t len = pdu->length();
    if (len < kAAPIRespHdrFixedLen) {
        DlogFunc(DLOG_ERROR, "%s: response header length is too small (%zd)\n", "dispatchResponseHdr", len);
        requestTermination("dispatchResponseHdr", __LINE__);
        return;
    }
    AAPIResponse response;
    // Only the status is taken from the frame; the content type is set to XML whatever the peer
    // sent. The response lives on this stack frame, so its address is good only during
    // startResponse().
    response.mStatus = static_cast<eAAPIRc>(AAPIConnWire::getU16(reinterpret_cast<const unsigned char*>(pdu->data())));
    response.mContentType = AAPI_CT_XML;
    mCli->startResponse(seq, &response);
}

void AAPIConnHandler::impl::tick() {
    // A run cut short by its time slice leaves mChanged true, and this is where it is taken up
    // again. Otherwise the machines run only if a timer goes from 1 to 0 in this tick.
    bool noted = mChanged;
    if (mInputTimer > 0 && --mInputTimer == 0) noted = true;
    if (mOutputTimer > 0 && --mOutputTimer == 0) noted = true;
    // After a false result the object may no longer exist, so the tick ends without reading
    // another member. The same care is taken with mSrv->poll() before mCli is used.
    if (noted && !runStateMachines()) return;
    if (!mSrv->poll()) return;
    mCli->poll();
}
