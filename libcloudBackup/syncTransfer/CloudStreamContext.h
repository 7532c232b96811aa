#pragma once
// One reader of a streamed file: where it last read (the chunk-lookup
// hint), its own reader of the task's cache file, and its read-ahead: the
// chunks ahead of it that nobody asked for yet, queued until the task's
// steps have nothing more urgent to send. ReadAheadContextList holds the
// readers whose read-ahead waits, served round robin.
//
// Ownership: a context owns its queued read-ahead ops and its file reader;
// the list does not own the contexts in it (a reader takes its context out
// before deleting it). Threads: the reader's own thread reads and refills
// its read-ahead; the scheduling worker takes ops through the list; the
// list's mutex covers every change of a context's membership.
#include "libagent/ConcurrentQueue.h"
#include "libcloudBackup/syncTransfer/CloudSyncOp.h"

#include <list>
#include <memory>
#include <mutex>

class InputStream;
class PendingStreamingTask;

class CloudStreamContext {
public:
    explicit CloudStreamContext(PendingStreamingTask* task);
    ~CloudStreamContext();
    CloudStreamContext(const CloudStreamContext&) = delete;
    CloudStreamContext& operator=(const CloudStreamContext&) = delete;

    // size bytes of the cache file at offset: the count read, or -1.
    int read(long long offset, char* buffer, int size);
    // Refills the read-ahead after a read had to ask for its own chunk (the
    // one at the hint): the window chunks from there on that nobody asked
    // for. A reader that jumped back, or past its window, drops what it had
    // queued first. True when an op was queued by this call.
    bool addReadAheadIfNeeded(PendingStreamingTask* task, int chunkCount, unsigned long long window);
    // The next queued op whose chunk still waits (the others are dropped),
    // or null. The caller owns it.
    ReadAheadChunkOp* getNextReadAhead();
    bool hasReadAhead() { return !mReadAhead.empty(); }
    void clearReadAheadList();
    bool isValid() const { return mReader != nullptr; }
    int& positionHint() { return mLastChunk; }

private:
    friend class ReadAheadContextList;

    int mLastChunk = 0;
    bool mInList = false;
    ConcurrentQueue<ReadAheadChunkOp*> mReadAhead;
    unsigned long long mReadAheadPosition = 0;
    std::unique_ptr<InputStream> mReader;
    std::mutex mReaderMutex;
};

class ReadAheadContextList {
public:
    void addContextIfNeeded(CloudStreamContext* context);
    void removeContext(CloudStreamContext* context);
    // Round robin over the readers: the next op of the first reader that
    // has one still needed, that reader going to the end of the list while
    // it has more. Null when no reader has any. The caller owns the op.
    ReadAheadChunkOp* getNextReadAheadOp();
    bool empty();

private:
    std::mutex mMutex;
    std::list<CloudStreamContext*> mContexts;
};
