#pragma once
// The main loop's way out to the portal connection for whole frames (header
// already in wire order): a queue of at most 3 frames that a writer thread
// of its own empties through SyncDispatcher::sendKOLPData, which keeps whole
// frames together beside the transfer senders. A failed send ends the
// writer and closes the queue, so write answers -2 from then on.
// write, poll and getFD belong to the main thread; start and stop to the
// connection's owner. The dispatcher is not owned and must outlive stop().
#include "common/Threads.h"
#include "libaapi/AsyncPDUXmitter.h"
#include "libagent/MsgQueue.h"

class SyncDispatcher;

class MgmtPDUXmitter : public AsyncPDUXmitter {
public:
    static constexpr int kQueueLimit = 3;

    explicit MgmtPDUXmitter(SyncDispatcher* dispatcher);
    ~MgmtPDUXmitter() override;
    MgmtPDUXmitter(const MgmtPDUXmitter&) = delete;
    MgmtPDUXmitter& operator=(const MgmtPDUXmitter&) = delete;

    // Throws Exception "Failed to create Mgmt transmitter thread". A second
    // call is logged and keeps the running writer.
    void start();
    void stop();

    // 1 queued (now the queue's), -1 (wouldBlock 1) when full, -2 once
    // closed; on -1 and -2 the caller keeps the frame.
    int write(uskb* frame, int& wouldBlock) override;
    // Not used on this transmitter.
    int poll(int& wouldBlock) override;
    int getFD() override;

private:
    static void* threadFunc(void* self);
    void writeLoop();

    MsgQueue mQueue;
    SyncDispatcher* mDispatcher;
    ThreadId mTxThread;
};
