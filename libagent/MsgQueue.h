#pragma once
// A bounded first-in first-out queue of socket buffers between a thread that
// may block (policy BLOCKING) and the main loop, which must not (policy
// NON_BLOCKING): the main loop watches getReadFD() / getWriteFD() in select
// and is woken after every change. The queue owns the buffers it holds;
// close() frees them and releases every blocked caller. Any thread.
#include "common/SkbList.h"
#include "common/ThreadSyncPoint.h"
#include "common/uskb.h"
#include "libagent/NBEvent.h"

class MsgQueue {
public:
    enum ThreadPolicy { BLOCKING = 0, NON_BLOCKING = 1 };

    // -1: no limit.
    explicit MsgQueue(int limit);
    ~MsgQueue();
    MsgQueue(const MsgQueue&) = delete;
    MsgQueue& operator=(const MsgQueue&) = delete;

    // 1 a buffer was taken, -1 empty (NON_BLOCKING only), 0 closed.
    int read(ThreadPolicy policy, uskb*& out);
    // 1 queued (the queue owns it), -1 full (NON_BLOCKING only), -2 closed;
    // on -1 and -2 the caller keeps the buffer.
    int write(ThreadPolicy policy, uskb* skb);
    int getReadFD();
    int getWriteFD();
    void setLimit(int limit);
    void close();

    // With the queue's lock held: release it and wake the other side.
    void unlockAndWakeReader();
    void unlockAndWakeWriter();
    void unlockAndWakeBoth();

private:
    NBEvent* readEvent();
    NBEvent* writeEvent();

    int mLimit;
    SkbList mList;
    ThreadSyncPoint mLock;
    NBEvent* mReadEvent = nullptr;
    NBEvent* mWriteEvent = nullptr;
    bool mOpen = true;
};
