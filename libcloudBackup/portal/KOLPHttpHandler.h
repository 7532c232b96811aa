#pragma once
// The remote-access tunnel of one portal connection: every Kolp sequence the
// portal opens with a type-8 frame becomes a TCP conversation with the
// agent's own web server (HttpClientHandler), request bytes in type-10
// frames, the answer back in a type-9 frame and type-11 frames, an empty
// type-11 frame at its end. A stream is refused with an HTTP 600 answer
// unless the "Remote Access" service is active and the administrator allows
// remote access. A broken queue or an unknown frame type is reported to the
// owner through its AAPIConnectionCallback, which ends the connection.
//
// Main thread only. The receiver, transmitter and DB are not owned and must
// outlive the handler; the handler owns its clients and the frames waiting
// for the transmitter.
#include "libagent/EventHandler.h"
#include "libagent/GenericCommand.h"

#include <deque>
#include <map>
#include <memory>
#include <string>

class AAPIConnHandler;
class AAPIConnectionCallback;
class AsyncPDURcvr;
class AsyncPDUXmitter;
class DBInterface;
class HttpClientHandler;
class uskb;

class KOLPHttpHandler {
public:
    enum FrameType { kOpen = 8, kAnswerStart = 9, kRequestData = 10, kAnswerData = 11, kClose = 12 };
    static constexpr const char* kRefusal = "HTTP/1.1 600 Method Not Allowed\r\n\r\n";

    // Throws Exception "Failed to get receiver FD" / "Failed to get transmitter FD".
    // Without a DB every stream is refused.
    KOLPHttpHandler(DBInterface* db, AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter, int port);
    ~KOLPHttpHandler();
    KOLPHttpHandler(const KOLPHttpHandler&) = delete;
    KOLPHttpHandler& operator=(const KOLPHttpHandler&) = delete;

    void setCallback(AAPIConnectionCallback* callback, AAPIConnHandler* connection);
    // Tells the owner that the tunnel failed; once per handler.
    void terminated();

    // Queues a ready frame (now the handler's) and writes what it can.
    void sendWebdavResponse(int seq, uskb* frame);
    void removeWebdavClient(int seq);
    // False for the paths of the administration pages and actions.
    static bool isWebdav(const std::string& request);

    // A frame of the tunnel: header in wire order, then payload.
    static uskb* makeFrame(int type, int seq, const char* payload, int length);

    // A client's request buffer went out, or the transmitter has room again:
    // frames are read again from the next main-loop turn, never from inside
    // a client's own run (a frame read may delete that client).
    void resumeReading();
    bool canTakeAnswers() const { return !mTransmitterFull; }

    void doRead();
    // 1 all written, -1 the transmitter is full, -2 failed.
    int doWrite();

private:
    class QueueHandler;
    class ResumeReading : public GenericCommand {
    public:
        explicit ResumeReading(KOLPHttpHandler& owner) : mOwner(owner) {}
        void operator()() override { mOwner.doRead(); }

    private:
        KOLPHttpHandler& mOwner;
    };

    // 0 done, -1 stop reading until a client's write completes.
    int dispatchRxPDU(uskb* frame);
    bool remoteAccessAllowed();
    void refuse(int seq);
    void setReading(bool on);
    void setWaitingOnTransmitter(int selectType);

    DBInterface* mDB;
    AsyncPDURcvr* mRcvr;
    AsyncPDUXmitter* mXmitter;
    std::unique_ptr<QueueHandler> mRcvHandler;
    std::unique_ptr<QueueHandler> mSendHandler;
    bool mReading;
    std::deque<std::unique_ptr<uskb>> mWaiting;
    std::map<int, std::unique_ptr<HttpClientHandler>> mClients;
    AAPIConnectionCallback* mCallback;
    AAPIConnHandler* mConnection;
    bool mTransmitterFull;
    bool mFailed;
    int mPort;
    ResumeReading mResume;
};
