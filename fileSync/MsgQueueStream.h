#pragma once
// The in-memory queue of one sequence with its two sides: the frame reader
// writes the output side, one consumer reads the input side. The multiplexer
// owns it and reads the sides' flags under its map lock.
#include "fileSync/KolpInitiator.h"
#include "fileSync/MsgQueueInputStream.h"
#include "fileSync/MsgQueueOutputStream.h"
#include "libagent/MsgQueue.h"

class MsgQueueStream {
public:
    MsgQueueStream();
    ~MsgQueueStream();
    MsgQueueStream(const MsgQueueStream&) = delete;
    MsgQueueStream& operator=(const MsgQueueStream&) = delete;

    // Drops queued data and fails every later read and write of both sides.
    void closeMsgQueue() { mQueue.close(); }
    void closeStream(int side);
    bool isClosed() const { return mInput.isClosed() && mOutput.isClosed(); }
    bool isClosedOrNotUsed() const { return mOutput.isClosed() && (mInput.isClosed() || !mInput.isUsed()); }

    MsgQueueInputStream* getInputStream() { return &mInput; }
    MsgQueueOutputStream* getOutputStream() { return &mOutput; }

private:
    MsgQueue mQueue{-1};
    MsgQueueOutputStream mOutput{&mQueue};
    MsgQueueInputStream mInput{&mQueue};
};
