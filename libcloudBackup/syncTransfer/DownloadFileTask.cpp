#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

#include "common/Dlog.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSync.h"
#include "libcloudBackup/syncCache/FileChangedDuringDownloadHandler.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"

#include <boost/thread/exceptions.hpp>

const std::string DownloadFileTask::NO_CONFLICT_CREATED = "Contents identical - no conflict created";
const std::string DownloadFileTask::EMPTY_CONFLICT_MESSAGE;

SyncKnowledge& DownloadFileTask::dummyKnowledge() {
    static SyncKnowledge knowledge;
    return knowledge;
}

namespace {
using TaskLock = boost::lock_guard<boost::mutex>;

std::unique_ptr<CloudFile> copyOf(const CloudFile* file) {
    return file ? std::make_unique<CloudFile>(*file) : nullptr;
}
}  // namespace

DownloadFileTask::DownloadFileTask(FileSync* sync, CloudFolder* folder, const std::string& path,
                                   CloudFile* cloudFile, CloudFile* localFile, LocalFS* localFS, LocalFS* tempFS,
                                   SyncProgCallback* progress, const std::string& snapshot, eOverwriteMode mode,
                                   bool restoreAttributes)
    : mSync(sync),
      mFolder(folder),
      mPath(path),
      mCloudFile(copyOf(cloudFile)),
      mLocalFile(copyOf(localFile)),
      mLocalFS(localFS),
      mTempFS(tempFS),
      mProgress(progress),
      mSnapshot(snapshot),
      mMode(mode),
      mRestoreAttributes(restoreAttributes),
      mStatistics(std::make_unique<FileSyncStatistics>()) {}

std::unique_ptr<DownloadFileTask> DownloadFileTask::buildRestoreDownloadTask(
    FileSync* sync, CloudFolder* folder, const std::string& path, CloudFile* cloudFile, LocalFS* localFS,
    LocalFS* tempFS, SyncProgCallback* progress, const std::string& snapshot, eOverwriteMode mode,
    bool restoreAttributes) {
    std::unique_ptr<DownloadFileTask> task(new DownloadFileTask(sync, folder, path, cloudFile, nullptr, localFS,
                                                                tempFS, progress, snapshot, mode,
                                                                restoreAttributes));
    task->mKnowledge = new PortalSyncKnowledgeData();
    return task;
}

std::unique_ptr<DownloadFileTask> DownloadFileTask::buildSyncDownloadTask(
    FileSync* sync, CloudFolder* folder, const std::string& path, CloudFile* cloudFile, CloudFile* localFile,
    LocalFS* localFS, LocalFS* tempFS, SyncProgCallback* progress, eOverwriteMode mode, bool restoreAttributes,
    bool shouldUpdateKnowledge, FileConflictHandler* conflictHandler, FolderData_IF* folderData,
    const std::string& conflictDetails, SyncCacheDownloadFiles* staging, PortalSyncKnowledgeData* knowledge) {
    std::unique_ptr<DownloadFileTask> task(new DownloadFileTask(sync, folder, path, cloudFile, localFile, localFS,
                                                                tempFS, progress, "0", mode, restoreAttributes));
    task->mShouldUpdateKnowledge = shouldUpdateKnowledge;
    task->mConflictHandler = conflictHandler;
    task->mFolderData = folderData;
    task->mConflictDetails = conflictDetails;
    task->mStaging = staging;
    task->mSharedKnowledge = knowledge;
    task->mKnowledge = knowledge;
    return task;
}

DownloadFileTask::~DownloadFileTask() { releaseKnowledge(); }

void DownloadFileTask::setCallback(DownloadTaskCallback* callback) { mCallback.reset(callback); }

std::string DownloadFileTask::getFileName() const { return mCloudFile ? mCloudFile->getFileFullName() : mPath; }

void DownloadFileTask::capture(std::unique_ptr<DownloadTaskException> failure) {
    TaskLock lock(mMutex);
    mException = std::move(failure);
}

void DownloadFileTask::downloadFile() {
    capture(nullptr);
    // Only a synced folder records what the download placed; a restore
    // would read the file's attributes back for nothing.
    mPlaced = PlacedItem();
    std::unique_ptr<FileChangedDuringDownloadHandler> changedHandler;
    try {
        if (mFolderData)
            changedHandler = std::make_unique<FileChangedDuringDownloadHandler>(mStaging->getReader());
        const int rc = mSync->DownloadFile(mFolder, mPath, mCloudFile.get(), mLocalFile.get(), mLocalFS, mTempFS,
                                           mProgress, *mStatistics, mSnapshot, mMode,
                                           mKnowledge ? mKnowledge->getPortalSyncKnowledge() : nullptr,
                                           mRestoreAttributes, mConflictDropped, mShouldUpdateKnowledge,
                                           mRestoreChunks, changedHandler.get(), mConflictHandler, mFolderData,
                                           mFolderData ? &mPlaced : nullptr);
        // The engine's waits do not see a cancellation; it takes effect
        // here, before the task counts as finished.
        boost::this_thread::interruption_point();
        TaskLock lock(mMutex);
        mResult = rc;
        mFinished = true;
    } catch (const boost::thread_interrupted&) {
        TaskLock lock(mMutex);
        if (!mException) {
            mResult = 1;
            mException = std::make_unique<DownloadTaskException>(DownloadTaskException::CANCEL_EXCEPTION, "", "");
        }
    } catch (...) {
        capture(DownloadTaskException::fromCurrentException());
    }
    changedHandler.reset();
    releaseKnowledge();
}

void DownloadFileTask::cancel(boost::thread* thread) {
    TaskLock lock(mMutex);
    if (mFinished) return;
    if (thread) {
        thread->interrupt();
    } else if (!mException) {
        mResult = 1;
        mException = std::make_unique<DownloadTaskException>(DownloadTaskException::CANCEL_EXCEPTION,
                                                             "cancel download", "");
    }
}

std::string DownloadFileTask::getConflictDetails() {
    return mConflictDropped ? NO_CONFLICT_CREATED : mConflictDetails;
}

DownloadTaskException* DownloadFileTask::getException() {
    TaskLock lock(mMutex);
    return mException.get();
}

int DownloadFileTask::getResult() {
    TaskLock lock(mMutex);
    return mResult;
}

void DownloadFileTask::releaseKnowledge() {
    if (!mKnowledge) return;
    if (mKnowledge == mSharedKnowledge)
        mKnowledge->decreaseRefCount();
    else
        delete mKnowledge;
    mKnowledge = nullptr;
}

// A run gives its holder back at its end, so another run needs one again.
void DownloadFileTask::takeKnowledge() {
    if (mKnowledge) return;
    if (mSharedKnowledge) {
        mSharedKnowledge->increaseRefCount();
        mKnowledge = mSharedKnowledge;
    } else {
        mKnowledge = new PortalSyncKnowledgeData();
    }
}

void DownloadFileTask::reInit() {
    mStatistics = std::make_unique<FileSyncStatistics>();
    mStartTime = tDateTime();
    capture(nullptr);
    mCallback.reset();
    {
        TaskLock lock(mMutex);
        mFinished = false;
        mResult = 3;
    }
    takeKnowledge();
}
