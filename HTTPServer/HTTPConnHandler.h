#pragma once
// Serves one accepted HTTP connection: reads heads and bodies without
// blocking, routes each request through the response map to a responder,
// and writes the answer with a Content-Length or chunked, keeping the
// connection alive where the request allows it. It is the responders'
// response channel, so AAPI responders answer HTTP clients unchanged.
//
// Sessions: the id comes from the query key or cookie "_zovraSessionId_";
// a session is kept only for the connection peer it is bound to (browsers
// send a cookie to every port of a host, so to other users' servers too);
// a query id naming a live session is set as a cookie; GET answers in such a
// session carry the anti-forgery token, and every POST, PUT or DELETE that
// names a session must present it in "X-ZOVRA-TOKEN" or runs without the
// session. A request whose Origin (or, from this machine, whose Host) is
// not a name of this agent on this connection is refused with 403, except
// on the agent's own remote-access tunnel.
//
// Slow clients: a request, head and body, must arrive within the request
// time-out counted from its first byte, and a second more for every
// kMinBodyRate bytes of body received: trickling bytes buys no time, while
// an upload at a useful speed is never cut. While the connection waits for
// a head it is idle and its owner may evict it to make room for a new one;
// so may it one whose body falls behind that speed, or a client could hold
// every slot until its deadline, again and again.
//
// Everything runs on the main loop; responders may call the channel from
// inside the state machine (their effect is recorded and picked up). The
// streams, the map and the session manager are not owned; the owner closes
// the socket after terminated().
#include "HTTPServer/HTTPPeer.h"
#include "HTTPServer/HTTPRequest.h"
#include "HTTPServer/HTTPResponse.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libagent/ConnectionSocketHandlers.h"
#include "libagent/Timer.h"

#include <sys/uio.h>

#include <memory>
#include <string>

class AAPIRequest;
class AAPISResponder;
class AAPISResponseMap;
class AAPISSessionManager;
class AsyncIStream;
class AsyncOStream;
class HTTPConnectionCallback;
class NASSession;
class ServiceDispatcher;
class uskb;

class HTTPConnHandler : public AAPIResponseChannel {
public:
    using Request = HTTPRequest;
    using Response = HTTPResponse;

    enum State {
        Init,
        GetHdr,
        CheckHdrEnd,
        ParseRequest,
        ErrResponse,
        GetReqBody,
        DispatchReqBody,
        WaitResp,
        SendRespHdr,
        WaitRespBody,
        SendChunkHdr,
        SendChunkBody,
        EndRespChunk,
        SendLastChunk,
        EndResponse,
        WaitClose,
        Terminated,
        kStateCount
    };
    enum RespState { RespStateNone, RespStateGotHdr, RespStateEnded };

    static const char* const sStateNames[kStateCount];
    static constexpr int kReadBufferSize = 65536;
    static constexpr int kIOTimeout = 30;
    static constexpr int kCloseTimeout = 2;
    static constexpr int kRequestTimeout = 30;
    static constexpr long long kMinBodyRate = 64 * 1024;  // bytes per second

    HTTPConnHandler(ServiceDispatcher* dispatcher, AsyncIStream* in, AsyncOStream* out, AAPISResponseMap* map);
    ~HTTPConnHandler() override;
    HTTPConnHandler(const HTTPConnHandler&) = delete;
    HTTPConnHandler& operator=(const HTTPConnHandler&) = delete;

    void start();
    void setCallback(HTTPConnectionCallback* callback) { mCallback = callback; }
    // Used from the next dispatch on.
    void setResponseMap(AAPISResponseMap* map) { mMap = map; }
    void setSessionManager(AAPISSessionManager* manager) { mSessionManager = manager; }
    // Every request then runs in this session; not owned.
    void bindSession(NASSession* session) { mBoundSession = session; }
    // Who the connection comes from; before start.
    void setPeer(const HTTPPeer& peer) { mPeer = peer; }
    const HTTPPeer& getPeer() const { return mPeer; }
    // Seconds from a request's first byte to the end of its body.
    void setRequestTimeout(int seconds) { mRequestTimeout = seconds; }
    bool isTerminated() const { return mState == Terminated; }
    State getState() const { return mState; }

    // Waiting for a request head (none begun, or one begun and not
    // complete) or for the peer to close after the last answer: nothing the
    // client is owed is lost if the connection goes.
    bool isIdle() const;
    // True while waiting for a head of which no byte has arrived.
    bool awaitsFirstByte() const { return isIdle() && mState != WaitClose && !mHeadStarted; }
    // Kept alive after an answer, waiting for the next request.
    bool awaitsNextRequest() const { return awaitsFirstByte() && mReqCount > 0; }
    // Uptime in ms (rs_uptime_ms) at which the connection became idle.
    unsigned idleSinceMs() const { return mIdleSinceMs; }
    // While a request body arrives slower than kMinBodyRate counted from
    // the request's first byte: the ms since that byte; otherwise 0.
    unsigned stalledMs(unsigned nowMs) const;
    // Ends an idle or stalled connection at once; the owner is told as usual.
    void evict();

    // The session the current request named (bound, query or cookie),
    // before the token check.
    NASSession* getReqSession() const { return mReqSession; }
    // 32 hex digits of an HMAC-SHA256 of the id under a key drawn once per
    // process: it cannot be derived from the id alone.
    static std::string getTokenFromSessionId(const std::string& id);

    void startResponse(const AAPIRequest* request, const AAPIResponse* response) override;
    int sendResponseBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) override;
    void endResponse(const AAPIRequest* request) override;
    void abortResponse(const AAPIRequest* request) override;
    std::string getResponseLocationPrefix() override;

    void socketEv();
    void timerEv();

private:
    void runStateMachine();
    void stepStateMachine();
    void changeState(State next);
    void enterState();
    void waitOrTerminate(const char* who, int line);
    void terminate(const char* who, int line);
    void setWantRead(bool on);
    void doRead();
    // Between the first byte of a request and the end of its answer.
    bool midRequest() const;
    void doWrite();
    void startWriting(const char* buf, size_t length, const char* more = nullptr, size_t moreLength = 0);
    bool finishedWriting() const { return mWritePart >= mWritePartCount; }
    void setRequestTimer(const char* who, int line);
    void updateSelect();
    void allocReadBuffer(int capacity);
    void compactReadBuffer();
    void cleanupResponder();

    void findHdrEnd();
    void parseRequest();
    bool isCrossSite() const;
    void resolveSession();
    bool needsToken() const;
    bool hasValidToken() const;
    void dispatchRequest();
    bool isRequestBodyReady() const;
    void dispatchReqBody();
    void sendRespHdr();
    std::string genChunkHeader(int size) const;

    AsyncIStream* mIn;
    AsyncOStream* mOut;
    HTTPConnectionCallback* mCallback = nullptr;
    AAPISResponseMap* mMap;
    NASSession* mBoundSession = nullptr;
    AAPISSessionManager* mSessionManager = nullptr;
    HTTPPeer mPeer;
    ConnectionSocketHandlers mSockets;
    Timer<HTTPConnHandler>* mTimer;

    State mState = Init;
    bool mInLoop = false;
    bool mStateChanged = false;
    bool mTerminating = false;

    bool mWantRead = false;
    bool mReadBlocked = false;
    int mReadSelect = 0;
    bool mGotData = false;
    // The client closed its sending side after a request: it is answered,
    // then the connection closes.
    bool mPeerFinished = false;
    uskb* mReadBuffer = nullptr;
    long mHdrEnd = -1;

    bool mWriteBlocked = false;
    int mWriteSelect = 0;
    // Pending output: up to two pieces (a head and the body behind it),
    // the first unfinished one at mWritePart.
    iovec mWriteParts[2] = {};
    int mWritePartCount = 0;
    int mWritePart = 0;

    int mRequestTimeout = kRequestTimeout;
    bool mHeadStarted = false;
    unsigned mRequestStartMs = 0;
    unsigned mIdleSinceMs = 0;

    Request mRequest;
    std::string mErrText;
    int mErrStatus = 0;
    int mReqCount = 0;
    AAPIRequest* mAAPIReq = nullptr;
    AAPISResponder* mResponder = nullptr;
    NASSession* mReqSession = nullptr;
    // Canonical text of the id by which the session was found (query or
    // cookie); empty for a bound session or none.
    std::string mReqSessionId;
    bool mSessionFromQuery = false;

    Response mResponse;
    AAPIResponse mAAPIResponse;
    RespState mRespState = RespStateNone;
    bool mChunked = false;
    // The one body buffer of a Content-Length answer went out with its head.
    bool mBodyWithHead = false;
    uskb* mPendingBody = nullptr;
    AsyncMsgCallback* mResumeResponse = nullptr;
    std::string mOutText;
    int mChunkCount = 0;
};
