/*
 * Runs one file download through FileSync::DownloadFile and turns the way it ends into state its
 * owner can query: a result code or a captured failure. The two builders differ in the portal
 * knowledge and folder data they attach. A run starts by clearing the last failure and ends by
 * letting the knowledge go, so reInit belongs between two runs. The mutex covers the result, the
 * finished flag and the failure, which cancel may touch from another thread while the download is
 * under way.
 */
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

#include "common/Dlog.h"
#include "common/File.h"
#include "common/LocalFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSync.h"
#include "libcloudBackup/syncCache/FileChangedDuringDownloadHandler.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"

#include <boost/thread/exceptions.hpp>

const std::string DownloadFileTask::NO_CONFLICT_CREATED = "Contents identical - no conflict created";
const std::string DownloadFileTask::EMPTY_CONFLICT_MESSAGE;

SyncKnowledge& DownloadFileTask::dummyKnowledge() {
    static SyncKnowledge knowledge;
    return knowledge;
}

namespace {
using TaskLock = std::lock_guard<std::mutex>;

// The task keeps copies, so the caller's records may go once it is built; a null record stays
// null.
std::unique_ptr<CloudFile> copyOf(const CloudFile* file) {
    return file ? std::make_unique<CloudFile>(*file) : nullptr;
}
}  // namespace

DownloadFileTask::DownloadFileTask(FileSync* sync, const FileDownload& download, SyncProgCallback* progress)
    : mSync(sync),
      mFolder(download.folder),
      mPath(download.path),
      mCloudFile(copyOf(download.cloudFile)),
      mLocalFile(copyOf(download.localRecord)),
      mLocalFS(download.localFS),
      mTempFS(download.tempFS),
      mTempFolders(download.tempFolders),
      mProgress(progress),
      mSnapshot(download.snapshot),
      mMode(download.mode),
      mRestoreAttributes(download.restoreAttributes),
      mStatistics(std::make_unique<FileSyncStatistics>()) {}

std::unique_ptr<DownloadFileTask> DownloadFileTask::buildRestoreDownloadTask(FileSync* sync,
                                                                             const FileDownload& download,
                                                                             SyncProgCallback* progress) {
    std::unique_ptr<DownloadFileTask> task(new DownloadFileTask(sync, download, progress));
    task->mKnowledge = new PortalSyncKnowledgeData();
    return task;
}

std::unique_ptr<DownloadFileTask> DownloadFileTask::buildSyncDownloadTask(FileSync* sync, const FileDownload& download,
                                                                          SyncProgCallback* progress,
                                                                          const SyncedFolderDownload& synced,
                                                                          const std::string& conflictDetails) {
    std::unique_ptr<DownloadFileTask> task(new DownloadFileTask(sync, download, progress));
    task->mShouldUpdateKnowledge = synced.updateKnowledge;
    task->mConflictHandler = synced.conflictHandler;
    task->mFolderData = synced.folderData;
    task->mConflictDetails = conflictDetails;
    task->mReader = synced.reader;
    // No increaseRefCount here: the reference the caller took serves the first run, and
    // mSharedKnowledge remembers the holder for later ones.
    task->mSharedKnowledge = synced.knowledge;
    task->mKnowledge = synced.knowledge;
    return task;
}

// A task that never ran still has its knowledge to give back; after a run this does nothing.
DownloadFileTask::~DownloadFileTask() { releaseKnowledge(); }

void DownloadFileTask::setCallback(DownloadTaskCallback* callback) { mCallback.reset(callback); }

std::string DownloadFileTask::getFileName() const { return mCloudFile ? mCloudFile->getFileFullName() : mPath; }

// DownloadManager asks once, when the task is handed in, and later gives back that same number, so
// growth during the run does not upset its count.
size_t DownloadFileTask::heldBytes() const {
    size_t bytes = sizeof(*this) + sizeof(FileSyncStatistics) + mPath.capacity();
    for (const CloudFile* file : {mCloudFile.get(), mLocalFile.get()})
        if (file) bytes += sizeof(CloudFile) + file->mPath.capacity() + file->mName.capacity();
    return mFetched ? bytes + mFetched->heldBytes() : bytes;
}

bool DownloadFileTask::targetExists() {
    // Kept even when nothing is there, so the next run is handed that finding too.
    mTarget.reset(mLocalFS->getFile(mPath));
    return mTarget->getInfo().type != FSUtils::NO_INFO;
}

void DownloadFileTask::capture(std::unique_ptr<DownloadTaskException> failure) {
    TaskLock lock(mMutex);
    mException = std::move(failure);
}

void DownloadFileTask::downloadFile() {
    capture(nullptr);
    // Only a synced folder records what the download placed; a restore
    // would read the file's attributes back for nothing.
    mPlaced = PlacedItem();
    // Declared outside the try so that it can be destroyed before the knowledge is released, yet
    // built inside so that a throwing constructor is captured like a failed download.
    std::unique_ptr<FileChangedDuringDownloadHandler> changedHandler;
    try {
        if (mFolderData) changedHandler = std::make_unique<FileChangedDuringDownloadHandler>(mReader);
        // Moving it out empties mTarget, so a later run does not start from an outdated look.
        const std::unique_ptr<File> target = std::move(mTarget);
        const FileDownload download{mFolder, mPath, mCloudFile.get(), mLocalFile.get(), mLocalFS, mTempFS,
                                    mSnapshot, mMode, mRestoreAttributes, mFetched.get(), target.get(),
                                    mTempFolders};
        const DownloadSyncServices sync{mFolderData, mConflictHandler, changedHandler.get(),
                                        mKnowledge ? mKnowledge->getPortalSyncKnowledge() : nullptr,
                                        mShouldUpdateKnowledge};
        const int rc = mSync->DownloadFile(download, sync, mProgress, *mStatistics, mConflictDropped, mRestoreChunks,
                                           mFolderData ? &mPlaced : nullptr);
        // The engine's waits do not see a cancellation; it takes effect
        // here, before the task counts as finished.
        boost::this_thread::interruption_point();
        // Result and flag change under one lock, so cancel sees the task either unfinished or
        // complete with its result. An interrupt landing just before this lock leaves the result
        // standing and stays pending on the thread, where DownloadManager drops it.
        TaskLock lock(mMutex);
        mResult = rc;
        mFinished = true;
    } catch (const boost::thread_interrupted&) {
        TaskLock lock(mMutex);
        // A cancel without a thread may already have stored its failure and result 1; the first
        // one is kept.
        if (!mException) {
            mResult = 1;
            mException = std::make_unique<DownloadTaskException>(DownloadTaskException::CANCEL_EXCEPTION, "", "");
        }
    } catch (...) {
        // The result is not touched: a fresh task that fails here still reports 3, and
        // getException tells why.
        capture(DownloadTaskException::fromCurrentException());
    }
    changedHandler.reset();
    releaseKnowledge();
}

void DownloadFileTask::cancel(boost::thread* thread) {
    TaskLock lock(mMutex);
    if (mFinished) return;
    if (thread) {
        // This only requests the interruption; the running download stores result 1 itself when it
        // reaches an interruption point.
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
    // A restore task has no shared holder, so its own one differs from null and is deleted; a sync
    // task's holder matches and only loses a reference.
    if (mKnowledge == mSharedKnowledge)
        mKnowledge->decreaseRefCount();
    else
        delete mKnowledge;
    mKnowledge = nullptr;
}

// A run gives its holder back at its end, so another run needs one again.
void DownloadFileTask::takeKnowledge() {
    // Still set when the task was never run; taking another reference here would leave one that is
    // never given back.
    if (mKnowledge) return;
    if (mSharedKnowledge) {
        mSharedKnowledge->increaseRefCount();
        mKnowledge = mSharedKnowledge;
    } else {
        mKnowledge = new PortalSyncKnowledgeData();
    }
}

void DownloadFileTask::reInit() {
    // References from getStatistics and pointers from getException obtained earlier are invalid
    // after this call.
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
