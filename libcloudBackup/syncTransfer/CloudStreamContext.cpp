/*
 * Serves one reader's cache-file reads and queues download ops for the chunks ahead of it.
 * addReadAheadIfNeeded moves a position forward through the window and has the task build the ops;
 * ReadAheadContextList then takes them from its readers in turn. Ops no longer needed are deleted
 * as they are met.
 */
#include "libcloudBackup/syncTransfer/CloudStreamContext.h"

#include "common/InputStream.h"
#include "libcloudBackup/syncTransfer/PendingStreamingTask.h"

#include <algorithm>

CloudStreamContext::CloudStreamContext(PendingStreamingTask* task) : mReader(task->getNewReader()) {}

CloudStreamContext::~CloudStreamContext() { clearReadAheadList(); }

int CloudStreamContext::read(long long offset, char* buffer, int size) {
    // The seek and the reads after it share the reader's position, so they must stay under one
    // lock.
    std::lock_guard<std::mutex> lock(mReaderMutex);
    if (!mReader || mReader->seekg(offset) != 0) return -1;
    int done = 0;
    while (done < size) {
        const int n = mReader->read(buffer + done, size - done);
        if (n < 0) return -1;
        // The end of the data gives a count below size, not an error.
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool CloudStreamContext::addReadAheadIfNeeded(PendingStreamingTask* task, int chunkCount,
                                              unsigned long long window) {
    const auto current = static_cast<unsigned long long>(std::max(mLastChunk, 0));
    // With current 10 and window 4, positions 11 to 14 carry on where the last refill stopped; 10
    // or less, or 15 and more, empties the queue and starts again at 10.
    if (mReadAheadPosition <= current || mReadAheadPosition > current + window) {
        clearReadAheadList();
        mReadAheadPosition = current;
    }
    bool queued = false;
    const auto count = static_cast<unsigned long long>(std::max(chunkCount, 0));
    for (; mReadAheadPosition < count && mReadAheadPosition < current + window; ++mReadAheadPosition) {
        // A null op still moves the position on, so that chunk is passed over until the window
        // restarts.
        if (ReadAheadChunkOp* op = task->buildReadAheadOp(static_cast<int>(mReadAheadPosition))) {
            mReadAhead.push(op);
            queued = true;
        }
    }
    return queued;
}

ReadAheadChunkOp* CloudStreamContext::getNextReadAhead() {
    ReadAheadChunkOp* op = nullptr;
    while (mReadAhead.popIfNotEmpty(op)) {
        if (op->isStillNeeded()) return op;
        delete op;
    }
    return nullptr;
}

void CloudStreamContext::clearReadAheadList() {
    ReadAheadChunkOp* op = nullptr;
    while (mReadAhead.popIfNotEmpty(op)) delete op;
}

void ReadAheadContextList::addContextIfNeeded(CloudStreamContext* context) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (context->mInList) return;
    context->mInList = true;
    mContexts.push_back(context);
}

void ReadAheadContextList::removeContext(CloudStreamContext* context) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!context->mInList) return;
    context->mInList = false;
    mContexts.remove(context);
}

ReadAheadChunkOp* ReadAheadContextList::getNextReadAheadOp() {
    std::lock_guard<std::mutex> lock(mMutex);
    while (!mContexts.empty()) {
        CloudStreamContext* context = mContexts.front();
        mContexts.pop_front();
        // The list's mutex stays held here, so a reader calling removeContext waits until its
        // context is no longer in use.
        ReadAheadChunkOp* op = context->getNextReadAhead();
        // Clearing the flag when nothing is left lets addContextIfNeeded enter this reader again
        // after its next refill.
        if (context->hasReadAhead())
            mContexts.push_back(context);
        else
            context->mInList = false;
        if (op) return op;
    }
    return nullptr;
}

bool ReadAheadContextList::empty() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mContexts.empty();
}
