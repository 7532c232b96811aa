/*
 * Feeds a restore's download tasks to the handler, reading their lists, maps and chunks ahead in
 * batches where that is possible. add() gathers a batch, and each moveOn() shifts the batches one
 * stage further until their tasks land in mReady and handOver() starts them. flush() must follow
 * the last add(), or tasks still gathered or in flight would not be started. A true result means
 * stop, with the code in mStopCode.
 */
#include "libcloudBackup/backupSets/RestoreFeed.h"

#include "fileSync/CloudFS.h"
#include "fileSync/FileSync.h"
#include "fileSync/MapReadAhead.h"
#include "libcloudBackup/backupSets/RestoreDownloadHandler.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

#include <utility>

namespace {

// 0 turns reading ahead off: it needs one of the two modes below, a named snapshot and a client
// that can buffer at least one request.
size_t batchFor(FileSync& sync, const std::string& snapshot, eOverwriteMode mode) {
    const bool downloadsEveryFile = mode == OVERWRITE_ALWAYS || mode == OVERWRITE_TIME_STAMPED_COPY;
    const CloudFS* client = sync.getCloudFS();
    if (!downloadsEveryFile || snapshot.empty() || !client || client->getMaxBufferedRequests() < 1) return 0;
    return static_cast<size_t>(client->getMaxBufferedRequests());
}

}  // namespace

// mBatch is worked out from the member mSnapshot because the parameter has been moved from.
RestoreFeed::RestoreFeed(RestoreDownloadHandler& handler, FileSync& sync, CloudFolder& folder, std::string snapshot,
                         eOverwriteMode mode)
    : mHandler(handler),
      mSync(sync),
      mFolder(folder),
      mSnapshot(std::move(snapshot)),
      mBatch(batchFor(sync, mSnapshot, mode)) {}

bool RestoreFeed::add(std::unique_ptr<DownloadFileTask> task) {
    if (mBatch == 0) {
        mReady.push_back(std::move(task));
        return handOver(1);
    }
    mGathering.push_back(std::move(task));
    return mGathering.size() >= mBatch && advance();
}

RestoreFeed::~RestoreFeed() = default;

bool RestoreFeed::flush() {
    if (!mGathering.empty() && advance()) return true;
    // Empty batches push the older ones along; a batch just added needs three more steps to reach
    // mReady.
    while (inFlight())
        if (moveOn(Batch())) return true;
    return handOver(mReady.size());
}

bool RestoreFeed::advance() {
    std::vector<MapReadAhead::Wanted> files;
    files.reserve(mGathering.size());
    // Chunks a file already here may hold are copied from it, never fetched.
    for (const auto& task : mGathering) files.push_back({task->getCloudFile(), !task->targetExists()});
    Batch fresh{std::make_unique<MapReadAhead>(mSync, mFolder, mSnapshot), Tasks()};
    fresh.ahead->askForLists(files);
    fresh.tasks.swap(mGathering);
    return moveOn(std::move(fresh));
}

// Every reply read here was asked for one step before, so the portal
// answers the requests this step sends while this thread reads, hands over
// and gathers the next batch.
bool RestoreFeed::moveOn(Batch fresh) {
    // Oldest stage first, so each slot is emptied before the next batch moves in. Ready tasks go
    // out in three parts between the reads: of 9, first 9/3, then 6/2, then the last 3.
    settleChunks();
    if (handOver(mReady.size() / 3)) return true;
    if (mMapsAsked.ahead) mMapsAsked.ahead->readMapsAskForChunks();
    mChunksAsked = std::move(mMapsAsked);
    if (handOver(mReady.size() / 2)) return true;
    if (mListsAsked.ahead) mListsAsked.ahead->readListsAskForMaps();
    mMapsAsked = std::move(mListsAsked);
    mListsAsked = std::move(fresh);
    return handOver(mReady.size());
}

void RestoreFeed::settleChunks() {
    if (!mChunksAsked.ahead) return;
    std::vector<std::unique_ptr<FetchedMaps>> fetched = mChunksAsked.ahead->readChunks();
    Tasks tasks = std::move(mChunksAsked.tasks);
    mChunksAsked = Batch();
    for (size_t i = 0; i < tasks.size(); ++i) {
        // Entry i belongs to task i, as advance() listed the files in task order.
        tasks[i]->setFetchedMaps(std::move(fetched[i]));
        mReady.push_back(std::move(tasks[i]));
    }
}

bool RestoreFeed::handOver(size_t count) {
    for (; count > 0 && !mReady.empty(); --count) {
        // Batches are read ahead after their rows were passed: a stop is
        // looked for here too, not only between rows.
        if (const int status = mHandler.endIfStopped()) {
            mStopCode = status;
            return true;
        }
        // Released before the call because addTask owns the task even when it throws.
        DownloadFileTask* task = mReady.front().release();
        mReady.pop_front();
        mHandler.addTask(task);
        TaskCompletionResult result;
        mHandler.handleCompletedTasks(result);
        if (result.shouldStop) {
            mStopCode = result.code;
            return true;
        }
    }
    return false;
}
