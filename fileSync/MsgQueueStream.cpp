/*
 * Destruction closes the queue, whereas closeStream only marks one side as closed and leaves the
 * queue itself open.
 */
#include "fileSync/MsgQueueStream.h"

#include "common/Exception.h"

MsgQueueStream::MsgQueueStream() = default;

MsgQueueStream::~MsgQueueStream() { mQueue.close(); }

void MsgQueueStream::closeStream(int side) {
    if (side == OUTPUT_STREAM)
        mOutput.close();
    else if (side == INPUT_STREAM)
        mInput.close();
    else
        throw Exception("Unknown stream type to close");
}
