#pragma once
// The main loop's side of the frames that the portal connection's reader
// thread hands over (management AAPI and keep-alive frames, or tunnel
// frames): a queue of at most 15 whole frames. The reader thread waits while
// it is full, so a slow main loop pushes back on the connection. Frames keep
// the header as it came over the wire, the form every AAPI frame source of
// the agent gives. handleMsg belongs to the reader thread, terminated to any
// thread, the rest to the main thread.
#include "fileSync/ManagementHandlerCallback.h"
#include "libaapi/AsyncPDURcvr.h"
#include "libagent/MsgQueue.h"

class MgmtPDURcvr : public AsyncPDURcvr, public ManagementHandlerCallback {
public:
    static constexpr int kQueueLimit = 15;

    MgmtPDURcvr();

    // 1 with a frame the caller owns, -1 (wouldBlock 1) while empty, 0 once
    // closed.
    int readPDU(uskb*& frame, int& wouldBlock) override;
    int getFD() override;

    // Throws IOException "Management queue has been shut down" once closed.
    void handleMsg(uskb* frame) override;
    // Closes the queue for good: queued frames are dropped, waiters return.
    void terminated() override;

private:
    MsgQueue mQueue;
};
