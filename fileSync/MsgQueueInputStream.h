#pragma once
// The consumer's side of a sequence's queue. A read never spans two queued
// buffers and never returns 0: the end of the data is known from the TLV
// message itself. A read of a closed queue throws MsgQueueCloseException.
#include "common/InputStream.h"

#include <memory>

class MsgQueue;
class uskb;

class MsgQueueInputStream : public InputStream {
public:
    explicit MsgQueueInputStream(MsgQueue* queue);
    ~MsgQueueInputStream() override;
    int read(char* buffer, int length) override;
    void close() override;
    bool eof() override { return false; }

    // Read and written by the multiplexer under its map lock.
    void setUsed() { mUsed = true; }
    bool isUsed() const { return mUsed; }
    bool isClosed() const { return mClosed; }

private:
    MsgQueue* mQueue;
    std::unique_ptr<uskb> mCurrent;
    bool mUsed = false;
    bool mClosed = false;
};
