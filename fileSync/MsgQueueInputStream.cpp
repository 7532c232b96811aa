/*
 * Serves a byte reader from queued buffers: read fetches a buffer when none is in hand and hands
 * it out piecewise until it is used up.
 */
#include "fileSync/MsgQueueInputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/uskb.h"
#include "libagent/MsgQueue.h"

#include <algorithm>
#include <cstring>

MsgQueueInputStream::MsgQueueInputStream(MsgQueue* queue) : mQueue(queue) {}

MsgQueueInputStream::~MsgQueueInputStream() = default;

int MsgQueueInputStream::read(char* buffer, int length) {
    // A loop, not a single test, because a queued buffer may be empty and has to be skipped.
    while (!mCurrent || mCurrent->length() == 0) {
        uskb* next = nullptr;
        const int res = mQueue->read(MsgQueue::BLOCKING, next);
        if (res != 1 || !next) {
            const std::string text = "read: Msg queue has been closed, res = " + std::to_string(res);
            DlogFunc(DLOG_INFO, "%s\n", text.c_str());
            throw MsgQueueCloseException(text);
        }
        mCurrent.reset(next);
    }
    // A request for 100 bytes with 30 left returns 30.
    const int n = std::min(length, mCurrent->length());
    std::memcpy(buffer, mCurrent->data(), static_cast<size_t>(n));
    mCurrent->pull(n);
    if (mCurrent->length() == 0) mCurrent.reset();
    return n;
}

void MsgQueueInputStream::close() {
    mCurrent.reset();
    mClosed = true;
}
