#pragma once
// Hands the downloads of one restore pass to its RestoreDownloadHandler a
// batch at a time, in the order they come. Each batch's map lists, first
// map files and, for small files not here yet, chunks are read ahead
// (MapReadAhead) while the batch before it is handed over, so the portal
// has the next batch's requests in hand while the workers write this
// batch's files, and a worker writes a small file without waiting for the
// portal. A batch is at most the client's request window. A mode that may leave existing files alone gets no
// read-ahead (it would ask for maps never used): each task is handed over
// as it comes.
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
    // Asks ahead for mGathering while the batch asked before is read and
    // handed over with what was left of mReady.
    bool advance();
    // Moves the batch asked for, with what was read for it, to mReady.
    void settleAsked();
    // Hands over up to count tasks of mReady.
    bool handOver(size_t count);

    RestoreDownloadHandler& mHandler;
    FileSync& mSync;
    CloudFolder& mFolder;
    const std::string mSnapshot;
    // 0: no read-ahead.
    const size_t mBatch;
    std::deque<std::unique_ptr<DownloadFileTask>> mReady;
    // The batch whose chunks are asked for, and its read-ahead.
    std::vector<std::unique_ptr<DownloadFileTask>> mAsked;
    std::unique_ptr<MapReadAhead> mAhead;
    std::vector<std::unique_ptr<DownloadFileTask>> mGathering;
    int mStopCode = 0;
};
