#pragma once
// The frame reader's side of a sequence's queue: every write becomes one
// queued buffer. A write into a closed queue throws MsgQueueCloseException.
#include "common/OutputStream.h"

class MsgQueue;

class MsgQueueOutputStream : public OutputStream {
public:
    explicit MsgQueueOutputStream(MsgQueue* queue) : mQueue(queue) {}
    void write(char* data, int length) override;
    // Leaves the queue open: the consumer reads what was queued.
    void close() override { mClosed = true; }
    bool isClosed() const { return mClosed; }

private:
    MsgQueue* mQueue;
    bool mClosed = false;
};
