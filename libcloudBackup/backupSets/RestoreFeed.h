#pragma once
// Hands the downloads of one restore pass to its RestoreDownloadHandler a
// batch at a time, in the order they come. Each batch's map lists, first
// map files and, for small files not here yet, chunks are read ahead
// (MapReadAhead), one step per batch handed over: three batches are in
// flight, each a step further than the one after it, so the portal has the
// next batches' requests in hand while this thread reads the replies of
// the batch before and the workers write the files of the one before that,
// and a worker writes a small file without waiting for the portal. A batch
// is at most the client's request window. A mode that may leave existing
// files alone gets no read-ahead (it would ask for maps never used): each
// task is handed over as it comes.
//
// The restore thread's. The handler, engine and folder are borrowed and
// outlive the feed; tasks not handed over yet are the feed's and go with it.
#include "fileSync/eOverwriteMode.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CloudFolder;
class DownloadFileTask;
class FileSync;
class MapReadAhead;
class RestoreDownloadHandler;

class RestoreFeed {
public:
    RestoreFeed(RestoreDownloadHandler& handler, FileSync& sync, CloudFolder& folder, std::string snapshot,
                eOverwriteMode mode);
    // Reads to their ends the replies still asked for.
    ~RestoreFeed();
    RestoreFeed(const RestoreFeed&) = delete;
    RestoreFeed& operator=(const RestoreFeed&) = delete;

    // Takes the task. True when a finished download stopped the pass
    // (stopCode tells with what). Throws what the handler throws.
    bool add(std::unique_ptr<DownloadFileTask> task);
    // Hands over every task held; true as add.
    bool flush();
    int stopCode() const { return mStopCode; }

private:
    using Tasks = std::vector<std::unique_ptr<DownloadFileTask>>;
    // Tasks whose read-ahead has gone out; empty when ahead is null.
    struct Batch {
        std::unique_ptr<MapReadAhead> ahead;
        Tasks tasks;
    };

    // Asks ahead for mGathering and moves every batch in flight on a step.
    bool advance();
    // Moves each batch in flight on a step, fresh (lists asked, or none)
    // becoming the latest, and hands over what was read and what was left
    // of mReady.
    bool moveOn(Batch fresh);
    // Moves the batch whose chunks were asked for, with what was read for
    // it, to mReady.
    void settleChunks();
    bool inFlight() const { return mListsAsked.ahead || mMapsAsked.ahead || mChunksAsked.ahead; }
    // Hands over up to count tasks of mReady.
    bool handOver(size_t count);

    RestoreDownloadHandler& mHandler;
    FileSync& mSync;
    CloudFolder& mFolder;
    const std::string mSnapshot;
    // 0: no read-ahead.
    const size_t mBatch;
    std::deque<std::unique_ptr<DownloadFileTask>> mReady;
    // The batches in flight, by the last step asked: the oldest has its chunks asked.
    Batch mChunksAsked;
    Batch mMapsAsked;
    Batch mListsAsked;
    Tasks mGathering;
    int mStopCode = 0;
};
