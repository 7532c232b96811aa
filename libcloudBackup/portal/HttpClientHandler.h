#pragma once
// One remote-access stream of the tunnel: a TCP connection to the local web
// server that gets the request bytes of one sequence and whose answer goes
// back to the portal as type-9 and type-11 frames. Holds at most one request
// buffer; when the server does not take it, the tunnel stops reading frames
// until it did. Owned by its KOLPHttpHandler, which must outlive it; main
// thread only.
#include "libagent/EventHandler.h"

#include <memory>

class KOLPHttpHandler;
class uskb;

class HttpClientHandler : public EventHandler {
public:
    enum CloseState { Open = 0, RequestEnded = 1, RequestShutDown = 2, ClosedByPortal = 3 };
    static constexpr int kMaxAnswerPiece = 65534;

    HttpClientHandler(KOLPHttpHandler* owner, int seq);
    // Unregisters and closes the socket.
    ~HttpClientHandler() override;

    // Connects to 127.0.0.1 at port and registers with the main loop; false
    // when that fails (nothing registered).
    bool connectToServer(int port);
    bool isConnected() const { return mConnected; }
    // Takes the frame (header included). 1 done, -1 the server does not
    // take more now (the buffer is kept), -2 failed.
    int sendDataToServer(uskb* frame);
    // Gives the socket its read interest back or takes it away, while the
    // portal side can or cannot take answer frames.
    void allowAnswers(bool allowed);

    void handleEvents() override;

private:
    // 1 sent or nothing to send, -1 would block, -2 failed.
    int doWrite();
    // False when the client was deleted.
    bool doRead();
    void updateInterest();

    KOLPHttpHandler* mOwner;
    int mSeq;
    std::unique_ptr<uskb> mPending;
    bool mAnswerStartPending;
    bool mWriteBlocked;
    CloseState mCloseState;
    bool mWantRead;
    bool mWantWrite;
    bool mAnswersAllowed;
    bool mConnected;
    int mFd;
};
