#pragma once
// Serves one accepted HTTP connection: reads heads and bodies without
// blocking, routes each request through the response map to a responder,
// and writes the answer with a Content-Length or chunked, keeping the
// connection alive where the request allows it. It is the responders'
// response channel, so AAPI responders answer HTTP clients unchanged.
//
// Sessions: the id comes from the query key or cookie "_zovraSessionId_";
// a query id naming a live session is set as a cookie; GET answers in such a
// session carry the anti-forgery token, and every POST, PUT and DELETE in a
// session found by cookie or query must present it in "X-ZOVRA-TOKEN" or
// runs without the session.
//
// Everything runs on the main loop; responders may call the channel from
// inside the state machine (their effect is recorded and picked up). The
// streams, the map and the session manager are not owned; the owner closes
// the socket after terminated().
#include "HTTPServer/HTTPRequest.h"
#include "HTTPServer/HTTPResponse.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libagent/EventHandler.h"
#include "libagent/Timer.h"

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
    bool isTerminated() const { return mState == Terminated; }
    State getState() const { return mState; }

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
    class SockHandler : public EventHandler {
    public:
        explicit SockHandler(HTTPConnHandler* conn);
        void handleEvents() override { mConn->socketEv(); }

    private:
        HTTPConnHandler* mConn;
    };

    void runStateMachine();
    void stepStateMachine();
    void changeState(State next);
    void enterState();
    void waitOrTerminate(const char* who, int line);
    void terminate(const char* who, int line);
    void setWantRead(bool on);
    void doRead();
    void doWrite();
    void startWriting(const char* buf, size_t length);
    bool finishedWriting() const { return mWriteBuf == nullptr; }
    void updateSelect();
    void allocReadBuffer(int capacity);
    void compactReadBuffer();
    void cleanupResponder();

    void findHdrEnd();
    void parseRequest();
    void resolveSession();
    void dispatchRequest();
    bool isRequestBodyReady() const;
    void dispatchReqBody();
    void sendRespHdr();
    std::string genChunkHeader(int size) const;

    ServiceDispatcher* mDispatcher;
    AsyncIStream* mIn;
    AsyncOStream* mOut;
    HTTPConnectionCallback* mCallback = nullptr;
    AAPISResponseMap* mMap;
    NASSession* mBoundSession = nullptr;
    AAPISSessionManager* mSessionManager = nullptr;
    SockHandler* mReadHandler = nullptr;
    SockHandler* mWriteHandler = nullptr;
    Timer<HTTPConnHandler>* mTimer;

    State mState = Init;
    bool mInLoop = false;
    bool mStateChanged = false;
    bool mTerminating = false;

    bool mWantRead = false;
    bool mReadBlocked = false;
    int mReadSelect = 0;
    bool mGotData = false;
    uskb* mReadBuffer = nullptr;
    long mHdrEnd = -1;

    bool mWriteBlocked = false;
    int mWriteSelect = 0;
    const char* mWriteBuf = nullptr;
    size_t mWriteLen = 0;
    size_t mWriteOffset = 0;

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
    uskb* mPendingBody = nullptr;
    AsyncMsgCallback* mResumeResponse = nullptr;
    std::string mOutText;
    int mChunkCount = 0;
};
