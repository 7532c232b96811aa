#pragma once
// The frame reader's side of a sequence's queue: every write becomes one
// queued buffer. A write into a closed queue throws MsgQueueCloseException.
#include "common/OutputStream.h"
#include "common/uskb.h"

#include <memory>

class MsgQueue;

class MsgQueueOutputStream : public OutputStream {
public:
    explicit MsgQueueOutputStream(MsgQueue* queue) : mQueue(queue) {}
    void write(char* data, int length) override;
    // Queues a filled buffer as it is, without a copy.
    void queue(std::unique_ptr<uskb> buffer);
    // Leaves the queue open: the consumer reads what was queued.
    void close() override { mClosed = true; }
    bool isClosed() const { return mClosed; }

private:
    MsgQueue* mQueue;
    bool mClosed = false;
};
