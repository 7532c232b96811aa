/*
 * Shares one streaming task among the streams open on the same version of a cloud file, and ends
 * that task with the last of them. getfileStream finds the file's handle under the mutex, or has
 * createHandle register a new task, then wraps it in a stream for the caller. A closing stream
 * comes back through remove, which gives up the reader count taken at opening. A handle replaced
 * by a newer version waits in the stale set until its count reaches zero. Deletions are put off
 * until the mutex is free.
 */
#include "libcloudBackup/syncTransfer/CloudStreamRegistry.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/ConcurrentCloudFileInputStream.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadManager.h"
#include "libcloudBackup/syncTransfer/PendingStreamingTask.h"

#include <vector>

namespace {

constexpr int kDefaultReadAheadKB = 5120;

// A streaming task never finishes by itself: there is nothing to tell.
class StreamTaskCallback : public DownloadTaskCallback {
public:
    void taskFinished() override {}
};

}  // namespace

// Atomic because the setter takes no lock. createHandle reads it once per task, so a change leaves
// running tasks as they are.
std::atomic<int> CloudStreamRegistry::mStreamReadAheadInKB{kDefaultReadAheadKB};

StreamHandle::StreamHandle(std::unique_ptr<PendingStreamingTask> task) : task(std::move(task)) {}

StreamHandle::~StreamHandle() = default;

CloudStreamRegistry& CloudStreamRegistry::getStreamRegistry() {
    static CloudStreamRegistry registry;
    return registry;
}

CloudStreamRegistry::~CloudStreamRegistry() {
    // Only handles nobody reads are left: those whose first reader failed.
    for (StreamHandle* handle : mStaleHandles) delete handle;
    for (auto& entry : mCurrentHandles) delete entry.second;
}

StreamHandle* CloudStreamRegistry::createHandle(CloudFS* cloudFS, CloudFolder* folder, const std::string& snapshot,
                                                CloudFile* cloudFile, LocalFS* localFS, FileSync* fileSync,
                                                ConcurrentDownloadManager* manager) {
    auto callback = std::make_unique<StreamTaskCallback>();
    // Counted before the try block, so that the decrease in the catch block has an increase to
    // match.
    if (mCounters) mCounters->increaseStreamingCounter();
    try {
        auto task = std::make_unique<PendingStreamingTask>(folder, snapshot, cloudFile, localFS, cloudFS,
                                                           fileSync->getStreamBuilder(), mStreamReadAheadInKB);
        // A refused task was cancelled and its callback told and deleted.
        if (!manager->registerOnDemandDownloadTask(task.get(), callback.release()))
            throw Exception("the download manager refused the stream");
        return new StreamHandle(std::move(task));
    } catch (...) {
        DlogFunc(DLOG_ERROR, "ConcurrentCloudFileInputStream:: could not create stream for path:%s, name:%s\n",
                 cloudFile->mPath.c_str(), cloudFile->mName.c_str());
        // Nothing stays counted for a stream that never was.
        if (mCounters) mCounters->decreaseStreamingCounter();
        return nullptr;
    }
}

ConcurrentCloudFileInputStream* CloudStreamRegistry::getfileStream(CloudFS* cloudFS, CloudFolder* folder,
                                                                   const std::string& snapshot, CloudFile* cloudFile,
                                                                   LocalFS* localFS, FileSync* fileSync,
                                                                   ConcurrentDownloadManager* manager,
                                                                   CloudSyncCounters* counters) {
    // Declared before the lock's scope so that they outlive it: what they hold is destroyed with
    // the mutex free.
    std::unique_ptr<StreamHandle> unread;
    std::unique_ptr<ConcurrentCloudFileInputStream> stream;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const FileGuid key(cloudFile);
        const FileGuid gvsn = cloudFile->mGvsn;
        mCounters = counters;
        StreamHandle* handle = nullptr;
        const auto found = mCurrentHandles.find(key);
        // A cancelled task is not reused even for the same version, so a stream opened after
        // close() gets a fresh one.
        if (found != mCurrentHandles.end() && !found->second->task->isCanceled() &&
            found->second->task->getGvsn() == gvsn) {
            handle = found->second;
        } else {
            if (found != mCurrentHandles.end()) {
                // Its readers go on with it; one nobody reads goes now.
                if (found->second->readers > 0) {
                    mStaleHandles.insert(found->second);
                } else {
                    unread.reset(found->second);
                    if (mCounters) mCounters->decreaseStreamingCounter();
                }
                mCurrentHandles.erase(found);
            }
            handle = createHandle(cloudFS, folder, snapshot, cloudFile, localFS, fileSync, manager);
            if (handle) mCurrentHandles[key] = handle;
        }
        if (handle) {
            stream = std::make_unique<ConcurrentCloudFileInputStream>(handle, this);
            // An invalid stream is not counted. Its handle stays current with its readers
            // unchanged, perhaps 0, for a later call to reuse or replace.
            if (stream->isValid()) {
                mOpenStreams.insert(stream.get());
                ++handle->readers;
            }
        }
    }
    // Outside the lock: an uncounted stream's close finds nothing to remove,
    // and a task's deletion waits for its requests.
    if (stream && !stream->isValid()) stream.reset();
    unread.reset();
    return stream.release();
}

// Example: two streams read version 1 when version 2 is opened, so the handle of version 1 goes to
// the stale set with readers at 2. The first close leaves 1 and returns. The second reaches 0,
// finds version 2's handle in the current table, erases its own from the stale set and deletes it
// after unlocking.
void CloudStreamRegistry::remove(ConcurrentCloudFileInputStream* stream) {
    StreamHandle* handle = stream->getHandle();
    if (!handle) {
        DlogFunc(DLOG_ERROR, "CloudStreamRegistry tried to remove a user stream with no handle\n");
        return;
    }
    // Must come before the count is dropped: until then this stream's share keeps the handle and
    // its task alive.
    handle->task->removeContext(stream->getContext());
    std::unique_ptr<StreamHandle> last;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mOpenStreams.erase(stream) == 0) return;
        if (--handle->readers > 0) return;
        const auto current = mCurrentHandles.find(handle->task->getGuid());
        if (current != mCurrentHandles.end() && current->second == handle)
            mCurrentHandles.erase(current);
        else
            mStaleHandles.erase(handle);
        // Once per task, not per reader, as createHandle counted it.
        if (mCounters) mCounters->decreaseStreamingCounter();
        last.reset(handle);
    }
}

void CloudStreamRegistry::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    DlogFunc(DLOG_INFO, "CloudStreamRegistry closing with %d active users streams\n",
             static_cast<int>(mOpenStreams.size()));
    std::vector<StreamHandle*> handles(mStaleHandles.begin(), mStaleHandles.end());
    for (auto& entry : mCurrentHandles) handles.push_back(entry.second);
    // Runs under the mutex, so cancelling must not call back into the registry on this thread. The
    // tables keep their handles, for remove still has to find them.
    for (StreamHandle* handle : handles) handle->task->cancelAndComplete();
}
