#include "libcloudBackup/backupSets/RestoreFeed.h"

#include "fileSync/CloudFS.h"
#include "fileSync/FileSync.h"
#include "fileSync/MapReadAhead.h"
#include "libcloudBackup/backupSets/RestoreDownloadHandler.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

#include <utility>

namespace {

size_t batchFor(FileSync& sync, const std::string& snapshot, eOverwriteMode mode) {
    const bool downloadsEveryFile = mode == OVERWRITE_ALWAYS || mode == OVERWRITE_TIME_STAMPED_COPY;
    const CloudFS* client = sync.getCloudFS();
    if (!downloadsEveryFile || snapshot.empty() || !client || client->getMaxBufferedRequests() < 1) return 0;
    return static_cast<size_t>(client->getMaxBufferedRequests());
}

}  // namespace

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
    settleAsked();
    return handOver(mReady.size());
}

// The portal answers the next batch's lists while this thread reads the
// chunks asked for the batch before, and the workers write the batch
// before that.
bool RestoreFeed::advance() {
    std::vector<MapReadAhead::Wanted> files;
    files.reserve(mGathering.size());
    // Chunks a file already here may hold are copied from it, never fetched.
    for (const auto& task : mGathering) files.push_back({task->getCloudFile(), !task->targetExists()});
    auto next = std::make_unique<MapReadAhead>(mSync, mFolder, mSnapshot);
    next->askForLists(files);
    std::vector<std::unique_ptr<DownloadFileTask>> nextTasks;
    nextTasks.swap(mGathering);
    settleAsked();
    if (handOver(mReady.size() / 3)) return true;
    next->readListsAskForMaps();
    if (handOver(mReady.size() / 2)) return true;
    next->readMapsAskForChunks();
    mAhead = std::move(next);
    mAsked = std::move(nextTasks);
    return handOver(mReady.size());
}

void RestoreFeed::settleAsked() {
    if (!mAhead) return;
    std::vector<std::unique_ptr<FetchedMaps>> fetched = mAhead->readChunks();
    mAhead.reset();
    for (size_t i = 0; i < mAsked.size(); ++i) {
        mAsked[i]->setFetchedMaps(std::move(fetched[i]));
        mReady.push_back(std::move(mAsked[i]));
    }
    mAsked.clear();
}

bool RestoreFeed::handOver(size_t count) {
    for (; count > 0 && !mReady.empty(); --count) {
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
