/*
 * Runs a connection as a loop that alternates socket reads and writes with one state transition at
 * a time. changeState() performs a state's entry action, such as starting a write or calling the
 * responder, and stepStateMachine() decides when to leave that state. Socket events, timer expiry
 * and responder calls all end in runStateMachine(); a call made from inside it only leaves its
 * result in members for the loop already running. A responder must start its response before it
 * sends or ends it, and a single pending body piece links it to the socket, which holds back a
 * fast sender.
 */
#include "HTTPServer/HTTPConnHandler.h"

#include "HTTPServer/HTTPConnectionCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Uptime.h"
#include "common/uskb.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPISResponder.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISessionAccess.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AAPISessionID.h"
#include "libagent/AsyncStream.h"
#include "libagent/ServiceDispatcher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

// The level is tested first, so the arguments are evaluated only while HTTP tracing is on.
#define HTTP_TRACE(...)                                          \
    do {                                                         \
        if (gDLevel & DBG_HTTP) DlogFunc(DLOG_DEBUG, __VA_ARGS__); \
    } while (0)

namespace {
const char kTokenHeader[] = "X-ZOVRA-TOKEN";
const char kFormTokenKey[] = "X-ZOVRA-TOKEN=";
const char kFormXMLKey[] = "inputXML=";
const int kForbidden = 403;
// Key, 32-character token and separator.
const size_t kFormTokenFieldLen = 47;

// Drawn on first use and kept until the process ends, so tokens handed out before a restart no
// longer match. If the draw fails, the exception leaves the static uninitialised and the next call
// tries again.
const std::string& tokenKey() {
    static const std::string key = [] {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("Cannot draw the anti-forgery key");
        return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
    }();
    return key;
}
}  // namespace

// Indexed by State in changeState(), so the order must follow the enum. A name left out would
// shift the later ones and leave a null pointer at the end.
const char* const HTTPConnHandler::sStateNames[kStateCount] = {
    "Init",          "GetHdr",       "CheckHdrEnd",  "ParseRequest", "ErrResponse",   "GetReqBody",
    "DispatchReqBody", "WaitResp",   "SendRespHdr",  "WaitRespBody", "SendChunkHdr",  "SendChunkBody",
    "EndRespChunk",  "SendLastChunk", "EndResponse", "WaitClose",    "Terminated",
};

HTTPConnHandler::HTTPConnHandler(ServiceDispatcher* dispatcher, AsyncIStream* in, AsyncOStream* out,
                                 AAPISResponseMap* map)
    : mIn(in), mOut(out), mMap(map),
      mSockets(dispatcher, in->getFD(), out->getFD(), "HTTPConnHandler", [this] { socketEv(); }),
      mTimer(new Timer<HTTPConnHandler>(this, &HTTPConnHandler::timerEv, dispatcher)), mIdleSinceMs(rs_uptime_ms()) {}

HTTPConnHandler::~HTTPConnHandler() {
    // A responder aborted below may call back; nothing may run the machine now.
    mInLoop = true;
    delete mTimer;
    delete mReadBuffer;
    cleanupResponder();
    // Freed after cleanupResponder(), because a responder being aborted may still hand over a
    // piece through sendResponseBody().
    delete mPendingBody;
}

// The first request leaves Init without its entry action, which runs only when a kept-alive
// connection returns there; until then the member initialisers stand in for it.
void HTTPConnHandler::start() { runStateMachine(); }

// CheckHdrEnd belongs here because an incomplete head moves back and forth between it and GetHdr.
bool HTTPConnHandler::isIdle() const {
    return mState == GetHdr || mState == CheckHdrEnd || mState == WaitClose;
}

unsigned HTTPConnHandler::stalledMs(unsigned nowMs) const {
    if (mState != GetReqBody) return 0;
    // Unsigned subtraction stays right when the millisecond counter wraps.
    const unsigned elapsedMs = nowMs - mRequestStartMs;
    // A form body stays in the read buffer until it is complete, so the buffered bytes must count
    // beside those already passed on.
    const long long arrived = mRequest.mBodyReceived + (mReadBuffer ? mReadBuffer->length() : 0);
    // Both sides are in bytes times 1000, which avoids a division: after 10,000 ms the body must
    // have reached 655,360 bytes, or the connection counts as stalled for 10,000 ms.
    return arrived * 1000 < kMinBodyRate * elapsedMs ? elapsedMs : 0;
}

// terminate() only marks the connection; running the machine is what reaches Terminated and tells
// the owner. When called from within the loop, for instance out of idle(), the pass in progress
// does that instead.
void HTTPConnHandler::evict() {
    terminate("evict", __LINE__);
    runStateMachine();
}

std::string HTTPConnHandler::getTokenFromSessionId(const std::string& id) {
    const std::string& key = tokenKey();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest, &length))
        throw Exception("Cannot compute the anti-forgery token");
    // The digest has 32 bytes, so 64 hex digits; the first half is kept. kFormTokenFieldLen counts
    // on this length: 14 for the key, 32 for the token, 1 for the separator.
    return StringUtils::buffer2StrHex(digest, length).substr(0, 32);
}

// ---- the state machine

void HTTPConnHandler::runStateMachine() {
    // A responder may answer from within startRequset(), endRequest() or sendNow(). Its nested
    // call returns here, and the outer loop finds what it left in mRespState and mPendingBody.
    if (mInLoop) return;
    mInLoop = true;
    do {
        doRead();
        doWrite();
        // Cleared after the I/O, so the loop repeats only for a change made by the step. A
        // terminate() in doRead() or doWrite() is not lost, since the step looks at mTerminating
        // itself.
        mStateChanged = false;
        stepStateMachine();
    } while (mStateChanged);
    mInLoop = false;
    // Done before the owner is told, so that a terminated connection has already dropped its
    // interest in socket events when terminated() runs.
    updateSelect();
    if (mState == Terminated && mCallback) {
        HTTP_TRACE("HTTP Connection %p: terminated, notifying owner...\n", static_cast<void*>(this));
        HTTPConnectionCallback* callback = mCallback;
        // Cleared first so that the owner is told once. No member is touched after the call.
        mCallback = nullptr;
        callback->terminated(this);
    }
}

// The handler is not told which event fired, and a stream may need either direction for a read or
// a write, so both are tried again.
void HTTPConnHandler::socketEv() {
    mReadBlocked = false;
    mWriteBlocked = false;
    runStateMachine();
}

// Does not judge the expiry itself: the state's step finds the timer no longer armed and gives up
// in waitOrTerminate().
void HTTPConnHandler::timerEv() { runStateMachine(); }

void HTTPConnHandler::changeState(State next) {
    HTTP_TRACE("HTTP Conn %p: Changing state %s->%s\n", static_cast<void*>(this), sStateNames[mState],
               sStateNames[next]);
    mState = next;
    mStateChanged = true;
    // The old state's timer goes before enterState() may arm a new one. A state that arms none,
    // such as WaitResp, therefore waits for the responder without a limit.
    mTimer->kill();
    // Bytes read before this point have been looked at already; GetHdr goes back to CheckHdrEnd
    // only when new ones arrive.
    mGotData = false;
    enterState();
}

void HTTPConnHandler::enterState() {
    switch (mState) {
    case Init:
        // The read buffer is left alone, since it may already hold the start of the next request.
        mRequest.init();
        mErrText.clear();
        mErrStatus = 0;
        mHdrEnd = -1;
        mChunkCount = 0;
        mHeadStarted = false;
        mIdleSinceMs = rs_uptime_ms();
        cleanupResponder();
        break;
    case GetHdr:
        setWantRead(true);
        setRequestTimer("State_GetHdr_Enter", __LINE__);
        // Not repeated for a head that has begun: GetHdr is entered again after each incomplete
        // part of it.
        if (!mHeadStarted && mCallback) mCallback->idle(this);
        break;
    case GetReqBody:
        setWantRead(true);
        setRequestTimer("State_GetReqBody_Enter", __LINE__);
        break;
    case CheckHdrEnd:
        // Reading stays off until a later state asks for it, so further input waits in the socket
        // while a request is being answered.
        setWantRead(false);
        findHdrEnd();
        break;
    case ParseRequest:
        parseRequest();
        break;
    case ErrResponse:
        mBodyWithHead = false;
        mResponse.initError(mRequest.mVersion, mErrStatus, mErrText);
        mOutText = mResponse.toStr();
        startWriting(mOutText.data(), mOutText.size());
        break;
    case DispatchReqBody:
        setWantRead(false);
        dispatchReqBody();
        break;
    case WaitResp:
        // Reached even when the responder has already answered, so it learns that the request is
        // complete before the head is sent.
        mResponder->endRequest();
        break;
    case SendRespHdr:
        sendRespHdr();
        break;
    case SendChunkHdr:
        // With a Content-Length nothing is written here, and the step passes straight on to the
        // body.
        if (mChunked) {
            mOutText = genChunkHeader(mPendingBody->length());
            startWriting(mOutText.data(), mOutText.size());
        }
        break;
    case SendChunkBody:
        startWriting(mPendingBody->data(), static_cast<size_t>(mPendingBody->length()));
        break;
    case EndRespChunk: {
        // The slot must be empty before sendNow(), because the sender may deliver its next piece
        // from inside that call. mResumeResponse is cleared first for the same reason:
        // sendResponseBody() asserts that no sender is waiting.
        delete mPendingBody;
        mPendingBody = nullptr;
        ++mChunkCount;
        if (AsyncMsgCallback* resume = mResumeResponse) {
            mResumeResponse = nullptr;
            resume->sendNow();
        }
        break;
    }
    case SendLastChunk:
        if (mChunked) {
            mOutText = genChunkHeader(0) + "\r\n";
            startWriting(mOutText.data(), mOutText.size());
        }
        break;
    case WaitClose:
        // The peer learns at once that nothing more comes and closes its
        // side, which frees the connection; unread input is drained rather
        // than answered with a reset that could destroy the answer.
        delete mReadBuffer;
        mReadBuffer = nullptr;
        mIdleSinceMs = rs_uptime_ms();
        if (mOut->shutdownWrite() != 0) {
            terminate("State_WaitClose_Enter", __LINE__);
            break;
        }
        setWantRead(true);
        mTimer->set(kCloseTimeout);
        if (mCallback) mCallback->idle(this);
        break;
    case Terminated:
        // Otherwise the step would enter Terminated again on each pass and the loop would not end.
        mTerminating = false;
        break;
    case WaitRespBody:
    case EndResponse:
    case kStateCount:
        break;
    }
}

// Called by states that are still waiting. A timer that is no longer armed has run out, which
// makes this the place where time limits take effect.
void HTTPConnHandler::waitOrTerminate(const char* who, int line) {
    if (!mTimer->isArmed()) terminate(who, line);
}

void HTTPConnHandler::stepStateMachine() {
    // Comes before the switch, so that termination overrides whatever the current state was
    // waiting for.
    if (mTerminating) {
        changeState(Terminated);
        return;
    }
    switch (mState) {
    case Init:
        // A client may send its next request before reading the last answer. Those bytes are
        // already here, and waiting in GetHdr for new ones could stall them until the time-out.
        changeState(mReadBuffer && mReadBuffer->length() > 0 ? CheckHdrEnd : GetHdr);
        break;
    case GetHdr:
        if (mGotData)
            changeState(CheckHdrEnd);
        else if (mPeerFinished)
            terminate("State_GetHdr", __LINE__);
        else
            waitOrTerminate("State_GetHdr", __LINE__);
        break;
    case CheckHdrEnd:
        changeState(mHdrEnd >= 0 ? ParseRequest : GetHdr);
        break;
    case ParseRequest:
        if (!mErrText.empty())
            changeState(ErrResponse);
        else if (mRequest.mContentLength > 0)
            changeState(isRequestBodyReady() ? DispatchReqBody : GetReqBody);
        else
            changeState(WaitResp);
        break;
    case ErrResponse:
        if (finishedWriting())
            changeState(WaitClose);
        else
            waitOrTerminate("State_ErrResponse", __LINE__);
        break;
    case GetReqBody:
        if (isRequestBodyReady())
            changeState(DispatchReqBody);
        else if (mPeerFinished)
            terminate("State_GetReqBody", __LINE__);
        else
            waitOrTerminate("State_GetReqBody", __LINE__);
        break;
    case DispatchReqBody:
        // A plain body loops between GetReqBody and here, piece by piece; a form body passes once.
        changeState(mRequest.mBodyReceived < mRequest.mContentLength ? GetReqBody : WaitResp);
        break;
    case WaitResp:
        if (mRespState != RespStateNone) changeState(SendRespHdr);
        break;
    case SendRespHdr:
        if (finishedWriting())
            changeState(mBodyWithHead ? EndRespChunk : WaitRespBody);
        else
            waitOrTerminate("State_SendRespHdr", __LINE__);
        break;
    case WaitRespBody:
        // The pending piece is tested before the end, because a responder may end its response
        // while its last piece still waits; the other order would drop that piece.
        if (mPendingBody)
            changeState(SendChunkHdr);
        else if (mRespState == RespStateEnded)
            changeState(SendLastChunk);
        break;
    case SendChunkHdr:
        if (finishedWriting())
            changeState(SendChunkBody);
        else
            waitOrTerminate("State_SendChunkHdr", __LINE__);
        break;
    case SendChunkBody:
        if (finishedWriting())
            changeState(EndRespChunk);
        else
            waitOrTerminate("State_SendChunkBody", __LINE__);
        break;
    case EndRespChunk:
        changeState(WaitRespBody);
        break;
    case SendLastChunk:
        if (finishedWriting())
            changeState(EndResponse);
        else
            waitOrTerminate("State_SendLastChunk", __LINE__);
        break;
    case EndResponse:
        changeState(mRequest.mKeepAlive && !mPeerFinished ? Init : WaitClose);
        break;
    case WaitClose:
        waitOrTerminate("State_WaitClose", __LINE__);
        break;
    case Terminated:
        break;
    default:
        terminate("stepStateMachine", __LINE__);
        break;
    }
}

// Only marks the connection; the next step moves it to Terminated. That allows calls from within
// entry actions, but a caller outside the loop must run the machine afterwards. Pending output is
// forgotten here, so its buffers are not read again.
void HTTPConnHandler::terminate(const char* who, int line) {
    HTTP_TRACE("Terminating connection %p (asked by %s line %d)\n", static_cast<void*>(this), who, line);
    mTerminating = true;
    mStateChanged = true;
    mWantRead = false;
    mReadSelect = 0;
    mWriteSelect = 0;
    mWritePartCount = 0;
    mWritePart = 0;
}

void HTTPConnHandler::updateSelect() { mSockets.select(mReadSelect, mWriteSelect); }

// ---- reading and writing

void HTTPConnHandler::setWantRead(bool on) {
    mWantRead = on;
    mReadSelect = on ? 3 : 0;
}

void HTTPConnHandler::allocReadBuffer(int capacity) {
    mReadBuffer = uskb::alloc_uskb(capacity, 0);
    if (!mReadBuffer) throw Exception("Out of memory for an HTTP read buffer");
}

void HTTPConnHandler::doRead() {
    if (!mWantRead || mReadBlocked) return;
    if (!mReadBuffer) allocReadBuffer(kReadBufferSize);
    if (mReadBuffer->getTail() == mReadBuffer->getCapacity() && mReadBuffer->getHead() > 0) compactReadBuffer();
    // Drain what the socket holds: a read that moved bytes says nothing
    // about what to wait for next.
    while (mReadBuffer->getCapacity() > mReadBuffer->getTail()) {
        int waitFor = 0;
        int n = mIn->read(mReadBuffer->data() + mReadBuffer->length(),
                          static_cast<unsigned>(mReadBuffer->getCapacity() - mReadBuffer->getTail()), waitFor);
        if (n > 0) {
            // Input that arrives while closing is read and dropped: the tail does not move, so the
            // buffer never fills.
            if (mState != WaitClose) mReadBuffer->put(n);
            mGotData = true;
        } else if (n == -1) {
            mReadBlocked = true;
            // The stream may name the event it needs; without that, a read waits for 1 and a
            // write, in doWrite(), for 2.
            mReadSelect = waitFor ? waitFor : 1;
            return;
        } else if (n == 0 && midRequest()) {
            mPeerFinished = true;
            setWantRead(false);
            return;
        } else {
            terminate("doRead", __LINE__);
            return;
        }
    }
}

// Tells whether an end of input leaves something to answer. Between requests, or while closing, it
// simply ends the connection.
bool HTTPConnHandler::midRequest() const {
    if (mState == WaitClose) return false;
    return (mState != Init && mState != GetHdr) || (mReadBuffer && mReadBuffer->length() > 0);
}

// Bytes of an earlier request were pulled from the front; the room they
// left is needed again for the rest of a head or a form body.
void HTTPConnHandler::compactReadBuffer() {
    uskb* old = mReadBuffer;
    allocReadBuffer(old->getCapacity());
    memcpy(mReadBuffer->data(), old->data(), static_cast<size_t>(old->length()));
    mReadBuffer->put(old->length());
    delete old;
}

void HTTPConnHandler::doWrite() {
    if (finishedWriting() || mWriteBlocked) return;
    int waitFor = 0;
    int n = mOut->writev(mWriteParts + mWritePart, mWritePartCount - mWritePart, waitFor);
    if (n > 0) {
        size_t moved = static_cast<size_t>(n);
        // Skips the parts that went out whole, then shortens the one cut in the middle. With a
        // head of 200 bytes, a body of 1000 and 700 written, the head is done and the body
        // continues at offset 500 with 500 left.
        while (mWritePart < mWritePartCount && moved >= mWriteParts[mWritePart].iov_len) {
            moved -= mWriteParts[mWritePart].iov_len;
            ++mWritePart;
        }
        if (finishedWriting()) {
            mWriteSelect = 0;
            return;
        }
        iovec& part = mWriteParts[mWritePart];
        part.iov_base = static_cast<char*>(part.iov_base) + moved;
        part.iov_len -= moved;
    }
    if (n > 0 || n == -1) {
        // A partial write also counts as blocked, so the rest waits for the next socket event.
        mWriteBlocked = true;
        mWriteSelect = waitFor ? waitFor : 2;
        return;
    }
    terminate("doWrite", __LINE__);
}

void HTTPConnHandler::startWriting(const char* buf, size_t length, const char* more, size_t moreLength) {
    // The bytes are not copied: mOutText or mPendingBody must stay unchanged until
    // finishedWriting() is true, and one write must end before the next begins.
    ZV_ASSERT(finishedWriting() || buf == NULL);
    mWritePart = 0;
    mWritePartCount = 0;
    for (const iovec part : {iovec{const_cast<char*>(buf), length}, iovec{const_cast<char*>(more), moreLength}})
        if (part.iov_len > 0) mWriteParts[mWritePartCount++] = part;
    if (mWritePartCount == 0) {
        mWriteSelect = 0;
        return;
    }
    mWriteSelect = 3;
    // Set once for the whole output and not renewed by partial writes, so a client that reads
    // slowly cannot stretch it.
    mTimer->set(kIOTimeout);
}

// Waiting for a first byte is bounded like any silence; once a request has
// begun, its deadline counts from its first byte however the bytes trickle
// in, with time added only for body bytes that did arrive.
void HTTPConnHandler::setRequestTimer(const char* who, int line) {
    if (!mHeadStarted) {
        mTimer->set(kIOTimeout);
        return;
    }
    const long long elapsedMs = static_cast<unsigned>(rs_uptime_ms() - mRequestStartMs);
    const long long limitMs = mRequestTimeout * 1000LL + mRequest.mBodyReceived * 1000LL / kMinBodyRate;
    if (elapsedMs >= limitMs) {
        terminate(who, line);
        return;
    }
    // Rounded up so that the timer does not fire before the deadline. With a 30-second time-out
    // and 655,360 body bytes the limit is 40,000 ms; at 12,500 ms elapsed, 27,500 remain and the
    // timer is set to 28 seconds.
    mTimer->set(static_cast<int>((limitMs - elapsedMs + 999) / 1000));
}

// ---- requests

void HTTPConnHandler::findHdrEnd() {
    int buffered = mReadBuffer ? mReadBuffer->length() : 0;
    // The clock starts once per request, when its bytes are first looked at. A request sent early
    // is thus not charged for the time its predecessor took.
    if (buffered > 0 && !mHeadStarted) {
        mHeadStarted = true;
        mRequestStartMs = rs_uptime_ms();
    }
    if (buffered < 4) return;
    mHdrEnd = HTTPRequest::findHeadEnd(mReadBuffer->data(), static_cast<size_t>(buffered));
    // The head itself must fit in 65,535 bytes; what arrived behind it (a
    // body, the next request) does not count against it.
    bool tooLong = mHdrEnd >= 0 ? mHdrEnd + 4 >= kReadBufferSize : buffered >= kReadBufferSize;
    // With mHdrEnd at 65,531 the head takes 65,535 bytes and passes; at 65,532 the connection ends
    // without an answer.
    if (tooLong) {
        mHdrEnd = -1;
        terminate("State_CheckHdrEnd_Enter", __LINE__);
    }
}

void HTTPConnHandler::parseRequest() {
    // The parser sees the last header line with its line end, but not the blank line behind it.
    // With mHdrEnd at 100 it gets 102 bytes, and the body starts at 104.
    long headLen = mHdrEnd + 2;
    ZV_ASSERT(mReadBuffer->length() >= headLen + 2);
    mRequest.parseHeaders(mReadBuffer->data(), static_cast<size_t>(headLen), mReqCount == 0, mErrStatus, mErrText);
    // Checked before the session is looked up and before a responder is started, so a refused
    // request has no effect on either.
    if (mErrText.empty() && isCrossSite()) {
        DlogFunc(DLOG_ERROR, "HTTP: refused %s %s from %s: it comes from another site\n",
                 methodLogName(mRequest.mMethod), mRequest.mPath.c_str(), mPeer.identity().str().c_str());
        mErrStatus = kForbidden;
        mErrText = "Requests from other sites are refused";
    }
    if (mErrText.empty()) {
        ZV_ASSERT(mAAPIReq == NULL);
        resolveSession();
        NASSession* session = mReqSession;
        // A page's change must prove with the token that the page itself
        // sent it; a forged page cannot read the token.
        if (session && needsToken() && !hasValidToken()) {
            DlogFunc(DLOG_ERROR, "HTTP: %s %s runs without its session: missing or wrong anti-forgery token\n",
                     methodLogName(mRequest.mMethod), mRequest.mPath.c_str());
            session = nullptr;
        }
        mAAPIReq = new AAPIRequest(nullptr, mReqCount, mRequest.mMethod, AAPISessionID(), session, mRequest.mPath);
        mAAPIReq->mPeer = mPeer.identity();
        ++mReqCount;
        mAAPIReq->setQuery(mRequest.mQuery);
        dispatchRequest();
    }
    if (!mErrText.empty()) {
        if (mErrStatus == 0) mErrStatus = 400;
        // An error answer is followed by closing, so a body or further request in the buffer will
        // not be used.
        mReadBuffer->reset();
        delete mReadBuffer;
        mReadBuffer = nullptr;
        return;
    }
    mReadBuffer->pull(static_cast<int>(headLen + 2));
    // A form of up to 65,536 bytes fits the present buffer once compactReadBuffer() has reclaimed
    // the room of the head.
    if (mRequest.mFormBody && mRequest.mContentLength > kReadBufferSize) {
        // The whole form body is decoded at once, so it is gathered whole.
        uskb* small = mReadBuffer;
        allocReadBuffer(static_cast<int>(mRequest.mContentLength));
        memcpy(mReadBuffer->data(), small->data(), static_cast<size_t>(small->length()));
        mReadBuffer->put(small->length());
        delete small;
    }
}

bool HTTPConnHandler::isCrossSite() const {
    if (mPeer.isOwnTunnel()) return false;
    const std::string* origin = mRequest.header("Origin");
    if (origin && !mPeer.isOwnOrigin(*origin)) return true;
    const std::string* host = mRequest.header("Host");
    return host && !mPeer.acceptsHost(*host);
}

// A session that came by id, in a request that changes something or
// starts work: a browser sends the cookie with any page's GET as well.
bool HTTPConnHandler::needsToken() const {
    // A bound session leaves the id empty and so needs no token.
    if (mReqSessionId.empty()) return false;
    const eAAPIMethod method = mRequest.mMethod;
    if (method == AAPI_POST || method == AAPI_PUT || method == AAPI_DELETE) return true;
    return method == AAPI_GET && mMap && mMap->startsWork(method, mRequest.mPath);
}

bool HTTPConnHandler::hasValidToken() const {
    const std::string* presented = mRequest.header(kTokenHeader);
    if (!presented || mReqSessionId.empty()) return false;
    std::string expected = getTokenFromSessionId(mReqSessionId);
    // The lengths must match before the comparison, which reads the same number of bytes from
    // both. CRYPTO_memcmp takes the same time wherever they differ, so timing does not show how
    // much of a guess was right.
    return presented->size() == expected.size() &&
           CRYPTO_memcmp(presented->data(), expected.data(), expected.size()) == 0;
}

void HTTPConnHandler::resolveSession() {
    mReqSession = nullptr;
    mReqSessionId.clear();
    mSessionFromQuery = false;
    // A bound session wins over an id in the query, and that over the cookie, which is read only
    // when the query has none.
    if (mBoundSession) {
        mReqSession = mBoundSession;
        return;
    }
    std::string text = mRequest.mSessionIdText;
    bool fromQuery = !text.empty();
    if (!fromQuery) {
        if (const std::string* cookie = mRequest.header("cookie")) {
            const std::string key = std::string(HTTPRequest::kSessionIdKey) + "=";
            size_t at = cookie->find(key);
            if (at != std::string::npos) {
                size_t start = at + key.size();
                size_t end = cookie->find(';', start);
                text = cookie->substr(start, end == std::string::npos ? std::string::npos : end - start);
            }
        }
    }
    AAPISessionID id;
    if (text.empty() || !mSessionManager || !id.fromStr(text)) return;
    mReqSession = mSessionManager->getSession(id);
    if (!mReqSession) return;
    AAPISessionAccess* access = AAPISessionAccess::installed();
    if (access && !access->presentableBy(mReqSession, mPeer.identity())) {
        DlogFunc(DLOG_ERROR, "HTTP: refused a session presented by %s: it belongs to another peer\n",
                 mPeer.identity().str().c_str());
        mReqSession = nullptr;
        return;
    }
    // Stored in canonical form, so the token is computed from the same text however the client
    // wrote the id.
    mReqSessionId = id.toStr();
    mSessionFromQuery = fromQuery;
}

void HTTPConnHandler::dispatchRequest() {
    if (!mMap) {
        mErrText = "No response map";
    } else if (mAAPIReq->mURI.empty() || mAAPIReq->mURI[0] != '/') {
        mErrText = StringUtils::formatString(0, "URI for request %s does not begin with a '/'",
                                             mAAPIReq->toString().c_str());
    } else {
        ZV_ASSERT(mResponder == NULL);
        mResponder = mMap->getResponder(mAAPIReq);
        if (!mResponder) {
            mErrText = StringUtils::formatString(0, "Cannot find a responder for request %s",
                                                 mAAPIReq->toString().c_str());
        } else {
            // Reset before the responder starts, since it may answer from inside startRequset()
            // and a later reset would wipe that answer.
            mRespState = RespStateNone;
            mAAPIResponse = AAPIResponse();
            mResponder->startRequset(mAAPIReq, this);
        }
    }
    if (!mErrText.empty()) mErrStatus = 400;
}

bool HTTPConnHandler::isRequestBodyReady() const {
    long long buffered = mReadBuffer ? mReadBuffer->length() : 0;
    // A form is decoded as a whole and must be complete; of any other body, whatever has arrived
    // can be passed on.
    if (mRequest.mFormBody) return buffered >= mRequest.mContentLength - mRequest.mBodyReceived;
    return buffered > 0;
}

void HTTPConnHandler::dispatchReqBody() {
    uskb* body = mReadBuffer;
    mReadBuffer = nullptr;
    long long remaining = mRequest.mContentLength - mRequest.mBodyReceived;
    // Bytes beyond the body belong to the next request and move to a fresh buffer. With 100 bytes
    // remaining and 130 buffered, 30 move over and the negative put() cuts the body back to 100.
    if (body->length() > remaining) {
        int excess = body->length() - static_cast<int>(remaining);
        allocReadBuffer(std::max(kReadBufferSize, excess));
        memcpy(mReadBuffer->data(), body->data() + remaining, static_cast<size_t>(excess));
        mReadBuffer->put(excess);
        body->put(-excess);
    }
    // Noted before decoding, which shortens the text: mBodyReceived is compared with the
    // Content-Length and must count bytes as they were sent.
    int taken = body->length();
    if (mRequest.mFormBody) {
        std::string text(body->data(), static_cast<size_t>(body->length()));
        StringUtils::urlDecode(text);
        if (StringUtils::startsWith(text, kFormTokenKey, StringUtils::ignoreCase))
            text.erase(0, std::min(text.size(), kFormTokenFieldLen));
        if (StringUtils::startsWith(text, kFormXMLKey, StringUtils::ignoreCase)) text.erase(0, strlen(kFormXMLKey));
        body->reset();
        delete body;
        body = uskb::alloc_uskb(static_cast<int>(text.size()), 0);
        if (!body) throw Exception("Out of memory for an HTTP form body");
        memcpy(body->data(), text.data(), text.size());
        body->put(static_cast<int>(text.size()));
    }
    mRequest.mBodyReceived += taken;
    mResponder->rcvRequestBody(body);
}

// ---- responses

void HTTPConnHandler::sendRespHdr() {
    mResponse.init(mRequest.mVersion, mAAPIResponse.mStatus, mRequest.mKeepAlive);
    mResponse.setAAPIContentType(mAAPIResponse.mContentType);
    mResponse.addHeaders(mAAPIResponse.mLines);
    // Only a live session's id becomes a cookie, and never for another site.
    if (mSessionFromQuery)
        mResponse.addHeader(StringUtils::formatString(0, "Set-Cookie: %s=%s; path=/; HttpOnly; SameSite=Strict",
                                                      HTTPRequest::kSessionIdKey, mReqSessionId.c_str()));
    // Depends on the id and not on the session the request ran in, so a GET that ran without its
    // session for want of a token still receives one.
    if (mRequest.mMethod == AAPI_GET && !mReqSessionId.empty())
        mResponse.addHeader(std::string(kTokenHeader) + ":" + getTokenFromSessionId(mReqSessionId));
    // If the responder has already ended, the pending piece is the whole body and its length is
    // known. Otherwise more may follow, and the body goes out in chunks.
    mChunked = mRespState != RespStateEnded;
    if (mChunked)
        mResponse.setChunkedBody();
    else
        mResponse.setContentLen(mPendingBody ? mPendingBody->length() : 0);
    mOutText = mResponse.toStr();
    // A complete answer leaves in one write: head and body split over two
    // would wait on the peer's delayed acknowledgement.
    mBodyWithHead = !mChunked && mPendingBody;
    if (mBodyWithHead)
        startWriting(mOutText.data(), mOutText.size(), mPendingBody->data(),
                     static_cast<size_t>(mPendingBody->length()));
    else
        startWriting(mOutText.data(), mOutText.size());
}

// The line end that closes a chunk is sent in front of the next header. A first chunk of 255 bytes
// starts with "ff\r\n", a second of 16 with "\r\n10\r\n".
std::string HTTPConnHandler::genChunkHeader(int size) const {
    return StringUtils::formatString(0, "%s%x\r\n", mChunkCount > 0 ? "\r\n" : "", static_cast<unsigned>(size));
}

void HTTPConnHandler::cleanupResponder() {
    if (mResponder) {
        // A responder that has ended or aborted its own response is not aborted again. It goes
        // before mAAPIReq, whose pointer it was given.
        if (mRespState != RespStateEnded) mResponder->abortRequest();
        mResponder->reset();
        delete mResponder;
        mResponder = nullptr;
    }
    delete mAAPIReq;
    mAAPIReq = nullptr;
    mResumeResponse = nullptr;
    mReqSession = nullptr;
    mReqSessionId.clear();
    mSessionFromQuery = false;
}

// ---- the response channel

void HTTPConnHandler::startResponse(const AAPIRequest* request, const AAPIResponse* response) {
    ZV_ASSERT(request == mAAPIReq);
    mAAPIResponse = *response;
    mRespState = RespStateGotHdr;
    runStateMachine();
}

// Takes over the piece, except on kAsyncWouldBlock: then the caller keeps it and is called through
// sendNow() once the pending one has been written.
int HTTPConnHandler::sendResponseBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) {
    ZV_ASSERT(request == mAAPIReq);
    ZV_ASSERT(mRespState == RespStateGotHdr);
    ZV_ASSERT(!mResumeResponse);
    if (mTerminating || mState == Terminated) {
        delete piece;
        return kAsyncIOError;
    }
    if (mPendingBody) {
        mResumeResponse = sender;
        return kAsyncWouldBlock;
    }
    // An empty piece must not be queued: its chunk header would have size 0, which marks the end
    // of a chunked body.
    if (!piece || piece->length() == 0) {
        delete piece;
        return kAsyncOK;
    }
    mPendingBody = piece;
    runStateMachine();
    return kAsyncOK;
}

void HTTPConnHandler::endResponse(const AAPIRequest* request) {
    ZV_ASSERT(request == mAAPIReq);
    ZV_ASSERT(mRespState == RespStateGotHdr);
    mRespState = RespStateEnded;
    runStateMachine();
}

void HTTPConnHandler::abortResponse(const AAPIRequest* request) {
    ZV_ASSERT(request == mAAPIReq);
    terminate("abortResponse", __LINE__);
    // Marks the response as over, so that cleanupResponder() does not call abortRequest() on the
    // responder that asked for this.
    mRespState = RespStateEnded;
    mResumeResponse = nullptr;
    runStateMachine();
}

std::string HTTPConnHandler::getResponseLocationPrefix() { return mRequest.mRemoteAccessUrl; }
