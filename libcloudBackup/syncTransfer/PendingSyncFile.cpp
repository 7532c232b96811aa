/*
 * Downloads one file version into a temporary target and puts it in place, for a synced folder or
 * a restore. sendNextRequest does one step at a time: it asks for the map, reads a map part or
 * asks for a chunk, and the replies fill mMaps and mChunks and queue further steps. Replies and
 * queued chunk writes hold objects of mRequests; once that group and mChunks are empty after the
 * last part, LastStep runs finish, which places the target through downloadCompleted. mStateMutex
 * guards the flags and the result, mWriteMutex the writing to the target.
 */
#include "libcloudBackup/syncTransfer/PendingSyncFile.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/LocalFS.h"
#include "common/Semaphore.h"
#include "common/StringUtils.h"
#include "fileSync/ChangedFileHandler.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/DummyChunk.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncReplyHandler.h"
#include "fileSync/TargetFolder.h"
#include "libagent/CancellableObj.h"
#include "libagent/IRequestInQueue.h"
#include "libcloudBackup/syncCache/FileChangedDuringDownloadHandler.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"
#include "libcloudBackup/syncTransfer/DownloadReplyCallbacks.h"
#include "libcloudBackup/syncTransfer/PendingFileConflictHandler.h"
#include "libcloudBackup/syncTransfer/PlacedFiles.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"

#include <boost/thread/exceptions.hpp>

#include <sys/stat.h>

namespace {

using StateLock = std::lock_guard<std::recursive_mutex>;
constexpr int kIdLength = ChunkMetaData::kChunkIdLength;
// The limit is inclusive: a file of 16384 bytes is written on the reply worker, one of 16385 bytes
// goes to the write workers.
constexpr long long kWrittenOnReplyWorker = 16 * 1024;

// Null stays null, and a null local record later marks the file as new on this device.
std::unique_ptr<CloudFile> copyOf(const CloudFile* file) {
    return file ? std::make_unique<CloudFile>(*file) : nullptr;
}

// Paths are kept relative to the local file system's root; destinationFullPath puts the slash
// back.
std::string withoutLeadingSlash(const std::string& path) {
    return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

// The 20 bytes a hexadecimal chunk name stands for; empty when it is none.
std::string decodeChunkName(const std::string& name) {
    // Two digits make one byte, so a name for 20 bytes has exactly 40 digits.
    if (name.size() != 2 * kIdLength) return std::string();
    std::string out;
    for (size_t i = 0; i < name.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = name[j];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::string();
            // For "a7" the first digit gives 10 and the second 10 * 16 + 7 = 167.
            value = value * 16 + digit;
        }
        out += static_cast<char>(value);
    }
    return out;
}

// One chunk's check and write on a write worker of the manager: the checks
// of several chunks run at once there, their writes one at a time. Its
// object of the task's request group is activated only there, so that a
// cancelled task is not touched and a task being deleted does not wait for
// a write still queued.
class ChunkWrite : public IRequestInQueue {
public:
    ChunkWrite(PendingSyncFile* task, std::unique_ptr<DownloadChunkData> chunk, std::unique_ptr<char[]> data,
               int decoded, const CloudFolder& folder, CancellableObj* cancellable)
        : mTask(task),
          mChunk(std::move(chunk)),
          mData(std::move(data)),
          mDecoded(decoded),
          mFolder(folder),
          mCancellable(cancellable) {}
    // When activate fails, the task has been cancelled or is being deleted, and mTask must not be
    // touched. Otherwise the loss is reported with retry set, as the stop says nothing against the
    // file itself.
    ~ChunkWrite() override {
        // Dropped unrun, as the manager stops: the file lacks this chunk and
        // must not be put in place.
        if (!mRan && mCancellable->activate())
            fail(std::make_unique<DownloadTaskException>(DownloadTaskException::CANCEL_EXCEPTION,
                                                         "The download stopped before a chunk was written", ""),
                 true);
    }
    ChunkWrite(const ChunkWrite&) = delete;
    ChunkWrite& operator=(const ChunkWrite&) = delete;

    int execute() override {
        // Set before the first return, so that the destructor does not report a write that had its
        // turn as dropped.
        mRan = true;
        if (!mCancellable->activate()) return 0;
        std::unique_ptr<DownloadTaskException> failure;
        bool retry = false;
        try {
            // The check comes first and outside the task's write mutex: a chunk that fails it does
            // not reach the target, and several checks can run side by side.
            GetChunkCallback::checkChunk(mData.get(), mDecoded, mFolder, *mChunk);
            mTask->writeChunk(mChunk.get(), mData.get(), mFolder.getMockFilesMode());
        } catch (...) {
            failure = DownloadTaskException::fromCurrentException(&retry);
        }
        // Reported while the object is still active, which keeps the task from being deleted
        // during the call.
        if (failure) fail(std::move(failure), retry);
        // The task may end and go as soon as this is done.
        mCancellable->deactivate();
        return 0;
    }

private:
    // The task keeps the object when setException answers true; otherwise an earlier failure
    // stands and this one is freed here.
    void fail(std::unique_ptr<DownloadTaskException> failure, bool retry) {
        if (mTask->setException(failure.get(), retry)) failure.release();
    }

    PendingSyncFile* mTask;
    std::unique_ptr<DownloadChunkData> mChunk;
    std::unique_ptr<char[]> mData;
    int mDecoded;
    // Held by reference, so the folder has to live until the write has run or its task has been
    // cancelled.
    const CloudFolder& mFolder;
    std::unique_ptr<CancellableObj> mCancellable;
    bool mRan = false;
};

}  // namespace

// Queued once the task's steps have ended, so that no other step of the
// task runs beside it.
class PendingSyncFile::LastStep : public IRequestInQueue {
public:
    LastStep(PendingSyncFile* task, bool failed) : mTask(task), mFailed(failed) {}
    int execute() override {
        mTask->finish(mFailed);
        return 0;
    }

private:
    PendingSyncFile* mTask;
    // Fixed when the step was queued. finish looks again for a cancel that came later, but takes
    // the failure from here.
    bool mFailed;
};

// A failure in the body does not leave the constructor. It is stored and sets mFailed, so the
// first step after registerCloudDownload goes straight to the end and the listener is told as for
// a failed download; getException then gives the reason.
PendingSyncFile::PendingSyncFile(CloudFS* cloudFS, FileSync* fileSync, const FileDownload& download,
                                 const std::vector<SyncProgCallback*>& callbacks, const SyncedFolderDownload& synced,
                                 Semaphore* requestLimit)
    : mCloudFS(cloudFS),
      mSnapshot(download.snapshot.empty() ? "0" : download.snapshot),
      mStreamBuilder(fileSync ? fileSync->getStreamBuilder() : nullptr),
      mMode(download.mode),
      mCloudFile(copyOf(download.cloudFile)),
      mFolder(download.folder),
      mSyncMode(synced.folderData != nullptr),
      mApplyAttributes(download.restoreAttributes),
      mLocalPath(withoutLeadingSlash(download.path)),
      mLocalFS(download.localFS),
      mTempFS(download.tempFS),
      mKnowledge(synced.knowledge),
      mFolderData(synced.folderData),
      mPlacedFiles(synced.placedFiles),
      mUpdateKnowledge(synced.updateKnowledge),
      mRequestLimit(requestLimit),
      mFileConflictHandler(synced.conflictHandler) {
    try {
        mLocalRecord = copyOf(download.localRecord);
        if (mSyncMode && synced.reader)
            mChangedHandler = std::make_unique<FileChangedDuringDownloadHandler>(synced.reader);
        mLocalFile.reset(mLocalFS->getFile(mLocalPath));
        for (SyncProgCallback* callback : callbacks) mStatistics.registerProgCallback(callback);
        // A restore that has to keep the existing file is a success without a download. The size
        // is reported to the statistics, and mFinished makes the first step the ending one. No
        // target exists, so downloadCompleted returns at once and the result stays 0.
        if (!mSyncMode && FileSync::shouldNotOverwrite(mCloudFile.get(), mLocalFile.get(), mMode)) {
            mStatistics.updateTransferred("", 1, mCloudFile->mSize, 0);
            mFinished = true;
            mResult = 0;
            return;
        }
        if (mCloudFile->mPath.empty())
            DlogFunc(DLOG_DEBUG, "Downloading file %s\n", mCloudFile->mName.c_str());
        else
            DlogFunc(DLOG_DEBUG, "Downloading file %s%c%s\n", mCloudFile->mPath.c_str(), '/',
                     mCloudFile->mName.c_str());
        createTarget();
        mConflictHandler = std::make_unique<PendingFileConflictHandler>(
            synced.conflictHandler, fileSync ? fileSync->getManagementStatus() : nullptr, fileSync,
            synced.knowledge ? synced.knowledge->getPortalSyncKnowledge() : nullptr, synced.folderData,
            synced.updateKnowledge);
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Refused)
            storeFailure(DownloadTaskException::fromCurrentException(), false);
        else if (failure.isException())
            storeFailure(std::make_unique<DownloadTaskException>(failure.asException()), false);
        else
            storeFailure(std::make_unique<DownloadTaskException>(
                             DownloadTaskException::UNKNOWN_EXCEPTION,
                             "general error when trying to download " + mCloudFile->getFileFullName(), ""),
                         false);
    }
}

// The group is cancelled and waited for first, because replies and writes being handled use the
// chunk list and the target that are released below.
PendingSyncFile::~PendingSyncFile() {
    mRequests.cancel();
    mRequests.waitForActivatedObjects();
    clearChunkList();
    // The coming retry transfers the same bytes again, so those of this attempt are taken back
    // from the progress.
    if (mRetry) mStatistics.revertTransferUpdate();
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        mTarget.reset();
    }
    releaseKnowledge();
}

// A dummy belongs to this task and is deleted; other knowledge is shared, and the task gives back
// its one reference. Clearing the pointer makes a second call harmless.
void PendingSyncFile::releaseKnowledge() {
    if (!mKnowledge) return;
    if (mKnowledge->isDummy())
        delete mKnowledge;
    else
        mKnowledge->decreaseRefCount();
    mKnowledge = nullptr;
}

void PendingSyncFile::createTarget() {
    // Checks the right to write there and, for a restore, makes the folders;
    // the temporary file is made in the folder it opened.
    std::shared_ptr<const TargetFolder> folder =
        FileSync::preparePath(mLocalPath, mTempFS, mCloudFile.get(), mSyncMode);
    std::unique_ptr<PendingTempFile> target;
    if (mCloudFile->mFileInfo.type == FSUtils::LINK_TYPE)
        target = std::make_unique<PendingSymbolicLink>();
    else
        target = std::make_unique<PendingRegularFile>(mLocalPath, std::move(folder));
    // The new target and the cleared flag are set under one lock, so that writeChunk does not see
    // a fresh target still marked as given up, or an old one marked as usable.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    mTarget = std::move(target);
    mTargetGivenUp = false;
}

void PendingSyncFile::registerSyncProgCallback(SyncProgCallback* callback) {
    mStatistics.registerProgCallback(callback);
}

// Replaces the handler the constructor may have made. With null, downloadCompleted skips its tests
// for a file deleted or renamed meanwhile.
void PendingSyncFile::setChangedFileHandler(std::unique_ptr<ChangedFileHandler> handler) {
    mChangedHandler = std::move(handler);
}

// Records a failure without cancelling requests or queueing a step, unlike setException. That
// suits the constructor and reInit, where no step can run yet, and the last step, after which none
// may follow. An earlier exception stays, together with its retry flag.
void PendingSyncFile::storeFailure(std::unique_ptr<DownloadTaskException> failure, bool retry) {
    StateLock lock(mStateMutex);
    if (mException) return;
    mException = std::move(failure);
    mFailed = true;
    mRetry = retry;
}

// This starts the download. Before it, schedule finds no scheduler and returns, so both pointers
// have to be set before the call below.
void PendingSyncFile::registerCloudDownload(TaskScheduler_IF* scheduler, DownloadCompletionListener* listener) {
    {
        StateLock lock(mStateMutex);
        mScheduler = scheduler;
        mListener = listener;
    }
    schedule();
}

// Never called with the canceller's mutex taken by this thread first: the
// canceller calls notifyNoObjects with its mutex held, so the state mutex
// comes after it and no path here takes the canceller under the state mutex.
void PendingSyncFile::schedule() {
    StateLock lock(mStateMutex);
    if (mScheduled || !mScheduler) return;
    mScheduled = true;
    // Waiting chunks make this a data step, anything else a meta step. The kind matters to the
    // scheduler; sendNextRequest looks at the state again when the step runs.
    if (mChunks.isEmpty())
        mScheduler->scheduleMetaRequest(this, nullptr);
    else
        mScheduler->scheduleDataRequest(this, nullptr);
}

void PendingSyncFile::notifyCanSchedule() {
    {
        StateLock lock(mStateMutex);
        if (mCanceled) return;
    }
    schedule();
}

// Called when the last object of mRequests is gone. Before the map is complete this is just a gap
// between two requests, and while chunks remain, their own steps go on. With both done, the step
// queued here finds the task idle and ends it.
void PendingSyncFile::notifyNoObjects() {
    {
        StateLock lock(mStateMutex);
        if (!mMapComplete) return;
    }
    if (mChunks.isEmpty()) schedule();
}

// Runs as the last step. A failed download skips the placing but still gives up its target and
// reports to the listener, which then reads the result and the exception.
void PendingSyncFile::finish(bool failed) {
    bool canceled;
    {
        StateLock lock(mStateMutex);
        canceled = mCanceled;
    }
    // Cancelled while the step waited: as a cancel before the end, nothing
    // is put in place and the canceller ends the task.
    if (canceled) {
        discardTarget();
        return;
    }
    if (!failed) endStep();
    // Whatever was not put in place goes now, not with the task.
    discardTarget();
    // Comes last, once the target is settled; nothing of the task is used after this call.
    if (mListener) mListener->downloadCompleted(this);
}

bool PendingSyncFile::shouldFinish() {
    StateLock lock(mStateMutex);
    return mFinished || mFailed || mCanceled;
}

bool PendingSyncFile::isRetry() {
    StateLock lock(mStateMutex);
    return mRetry;
}

void PendingSyncFile::clearChunkList() {
    while (ChunkData* chunk = mChunks.popFirst()) delete chunk;
}

// Does one step of the download and queues the next where more can be sent at once. It returns
// true on the paths that end the task and false otherwise, also after a failure, since
// setException queues the step that ends it.
bool PendingSyncFile::sendNextRequest(RequestHandler* replyQueue) {
    // Cleared before the checks, so that a request ending meanwhile queues
    // a newer step instead of being lost; when one was queued, it decides.
    {
        StateLock lock(mStateMutex);
        mScheduled = false;
    }
    // Asked before mStateMutex is taken: the canceller holds its own mutex when it calls
    // notifyNoObjects, which takes mStateMutex, so the opposite order could deadlock.
    const bool idle = mChunks.isEmpty() && mRequests.isEmpty();
    bool ending, canceled, failed;
    TaskScheduler_IF* scheduler;
    {
        StateLock lock(mStateMutex);
        if (mScheduled) return false;
        // Being idle counts after the last map part has been dealt with; before that it means that
        // the next part is due.
        if (mMapComplete && idle) mFinished = true;
        ending = mFinished || mFailed || mCanceled;
        if (ending) {
            // Stays set: no step is queued after the end.
            mScheduled = true;
            // Guards against a second LastStep should another step come through after the end was
            // decided.
            if (mEnded) return true;
            mEnded = true;
        }
        canceled = mCanceled;
        failed = mFailed;
        scheduler = mScheduler;
    }
    if (ending) {
        if (canceled) {
            discardTarget();
            return true;
        }
        // Refused only while the manager stops, which cancels the task.
        scheduler->scheduleLastStep(new LastStep(this, failed));
        return true;
    }
    std::unique_ptr<DownloadTaskException> failure;
    bool retry = false;
    try {
        // Waiting chunks go before the next map part, which keeps the list short. With parts A and
        // B of two chunks each, the steps are: map, A, A1, A2, B, B1, B2.
        if (!mChunks.isEmpty()) {
            {
                // Set before the request goes out. From then on the conflict check takes the
                // contents as different from the local file's and keeps the local version aside.
                StateLock lock(mStateMutex);
                mChunkRequested = true;
            }
            getChunkFromCloud(replyQueue);
            bool more;
            {
                StateLock lock(mStateMutex);
                more = !mMapComplete;
            }
            // After the last chunk of the last part no step is queued here: replies and writes are
            // still under way, and notifyNoObjects queues the ending step when they are done.
            if (more || !mChunks.isEmpty()) schedule();
        } else if (!mMaps) {
            getMapFile(replyQueue);
        } else if (mNextMapPart < mMaps->size()) {
            readMapFile(replyQueue);
            if (mNextMapPart >= mMaps->size()) {
                {
                    StateLock lock(mStateMutex);
                    mMapComplete = true;
                }
                // Registered after mMapComplete is set, because notifyNoObjects ignores calls that
                // come before it.
                mRequests.registerListener(this);
                // The last request may have ended before the listener came.
                if (mRequests.isEmpty() && mChunks.isEmpty()) schedule();
            }
        }
        return false;
    } catch (...) {
        failure = DownloadTaskException::fromCurrentException(&retry);
    }
    if (setException(failure.get(), retry)) failure.release();
    mRequests.cancel();
    return false;
}

void PendingSyncFile::getMapFile(RequestHandler* replyQueue) {
    CancellableObj* cancellable = mRequests.generateObj(nullptr);
    // The group hands out no object once it is cancelled. The step then ends quietly, as whoever
    // cancelled the group also sees to the end of the task.
    if (!cancellable) return;
    // Taken once for both uses below, since the callback that reads the reply has to match the
    // request that is sent.
    const bool byGuid = mSyncMode && mCloudFS->downloadByGuid();
    SyncReplyCallback_IF* callback;
    if (byGuid)
        callback = new GetMapFileByGUID_CB(mCloudFile->mGuid.device, mCloudFile->mGuid.version, this, cancellable);
    else
        callback = new GetMapFileByName_CB(mSnapshot, mCloudFile->mPath, mCloudFile->mName, this, cancellable);
    auto* handler = new SyncReplyHandler(new PendingFileError_Decorator(callback, this), replyQueue);
    if (byGuid)
        mCloudFS->GetMapFileNameByGUID(mFolder, mCloudFile->mGuid, handler);
    else
        mCloudFS->GetMapFileName2(mFolder, mCloudFile->mPath, mCloudFile->mName, mSnapshot, handler);
}

// An empty map is accepted for a file of size 0, which then has no chunks to wait for; with
// another size it throws. mStateMutex is released before mRequests is used, which keeps to the
// lock order described at schedule.
void PendingSyncFile::setMapFileVector(std::unique_ptr<RemoteFileMapVector> maps) {
    bool empty;
    {
        StateLock lock(mStateMutex);
        empty = !maps || maps->empty();
        mMaps = maps ? std::move(maps) : std::make_unique<RemoteFileMapVector>();
        mNextMapPart = 0;
        if (empty) {
            if (mCloudFile->mSize != 0)
                throw Exception("Empty map file for: " + mCloudFile->getFileFullName());
            mMapComplete = true;
        }
    }
    // This reply still counts as outstanding: its end tells the listener.
    if (empty) mRequests.registerListener(this);
    // With parts in the map, this step reads the first one. For an empty file it may run while
    // this reply still counts; it then finds the task not idle and nothing to send, and the ending
    // step comes through notifyNoObjects.
    notifyCanSchedule();
}

// Handles one entry per step. For a map part the next step is queued by doneAddingDataChunks,
// after its chunks are listed, so parts are not in flight together and the running offset follows
// the file's order. An entry that is no map names a chunk itself and is listed without a request.
void PendingSyncFile::readMapFile(RequestHandler* replyQueue) {
    RemoteFileMap* entry = (*mMaps)[mNextMapPart].get();
    ++mNextMapPart;
    if (entry->isMap) {
        CancellableObj* cancellable = mRequests.generateObj(nullptr);
        if (!cancellable) return;
        // In the other storage modes the reply may bring a url for a chunk, which
        // getChunkFromCloud then fetches through the direct callback.
        const bool askForUrls = mCloudFS->getDirectStorageMode() != CLOUD_STORAGE_BLOCK_LIST;
        entry->status.setDataRequested();
        auto* callback = new ReadMapFile_CB(mFolder, entry->name, this, cancellable, askForUrls ? 1 : 0);
        auto* handler = new SyncReplyHandler(new PendingFileError_Decorator(callback, this), replyQueue);
        mCloudFS->BlockGetAsync(mFolder, entry->name, BLOCK_TYPE_MAP_FILE, handler, askForUrls);
        return;
    }
    const std::string id = decodeChunkName(entry->name);
    if (id.empty()) throw Exception("Could not parse block special mode");
    addDataChunk(id.data(), entry->size, 0, false, "", true);
    entry->status.setDataAvailable();
    // No reply follows for such an entry, so nothing else would queue the next step.
    schedule();
}

// The place of a chunk is the sum of the lengths before it, not the offset argument: lengths 4096
// and 1000 give offsets 0 and 4096, and the next chunk starts at 5096. A negative length is
// refused, as it would move the chunks after it back over earlier ones.
int PendingSyncFile::addDataChunk(const char* chunkId, int length, long long, bool flag, const std::string& url,
                                  bool skipIdCheck) {
    if (length < 0) throw Exception("Map file data is incorrect");
    long long offset;
    {
        StateLock lock(mStateMutex);
        offset = static_cast<long long>(mNextChunkOffset);
        mNextChunkOffset += static_cast<unsigned long long>(length);
    }
    if (url.empty())
        mChunks.addChunk(new DownloadChunkData(chunkId, length, offset, flag, skipIdCheck));
    else
        mChunks.addChunk(new ChunkDataDirectAccess(chunkId, length, offset, flag, skipIdCheck, url));
    return length;
}

// The step queued here takes the first chunk just listed, or the next map part when this one
// brought none.
void PendingSyncFile::doneAddingDataChunks() { notifyCanSchedule(); }

void PendingSyncFile::getChunkFromCloud(RequestHandler* replyQueue) {
    CancellableObj* cancellable = mRequests.generateObj(nullptr);
    // Tested before a chunk is taken, so that after a cancel the chunk stays in the list and
    // clearChunkList frees it.
    if (!cancellable) return;
    auto* chunk = static_cast<DownloadChunkData*>(mChunks.popFirst());
    if (!chunk) {
        // An unused object left in the group would keep it from becoming empty, and the task would
        // not reach its end.
        delete cancellable;
        return;
    }
    const bool direct = chunk->chunkContainsURL();
    SyncReplyCallback_IF* callback =
        direct ? static_cast<SyncReplyCallback_IF*>(
                     new GetChunkCallbackDirectAccess(chunk, mStreamBuilder, mFolder, this, cancellable))
               : new GetChunkCallback(chunk, mStreamBuilder, mFolder, this, cancellable);
    // The id is raw bytes, so the length is passed along; a zero byte inside does not cut it
    // short.
    const std::string id(chunk->getChunkId(), kIdLength);
    callback = new PendingFileError_Decorator(callback, this);
    if (mRequestLimit) callback = new ThrottleCBDecorator(callback, mRequestLimit);
    // A chunk with a url is handled within execute on this thread, so the callback can be freed on
    // return. For the others the reply handler keeps it until the reply has come.
    if (direct) {
        std::unique_ptr<SyncReplyCallback_IF> owned(callback);
        owned->execute();
        return;
    }
    mCloudFS->BlockGetAsync(mFolder, id, BLOCK_TYPE_CHUNK, new SyncReplyHandler(callback, replyQueue), false);
}

void PendingSyncFile::writeChunk(DownloadChunkData* chunk, char* data, MockFilesMode mode) {
    int status;
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        // The file is given up already: the first failure, not what a later
        // write would make of the closed file, is the one that ends it.
        if (mTargetGivenUp) return;
        if (!mTarget) throw Exception("Write failure: the download has no target");
        try {
            // Zeros take the place of the data when mocking is on, the id is a dummy one and the
            // target managed to write them. An answer other than 0 from writezeros falls through
            // to the ordinary write.
            const bool zeros =
                mode != MockFilesOff && DummyChunk::isDummyChunkId(chunk->getChunkId()) &&
                mTarget->writezeros(chunk->getOffset(), chunk->getLength(), mode == MockFilesSparse) == 0;
            if (zeros) {
                DlogFunc(DLOG_DEBUG, "mock chunk id '%s'\n",
                         StringUtils::hexEncode(chunk->getChunkId(), kIdLength).c_str());
            } else {
                // Chunks may come in another order than the file's, so a seek goes before the
                // write, and mWriteMutex keeps another chunk from moving the position in between.
                if (mTarget->seekp(chunk->getOffset()) != 0)
                    throw Exception("writeChunk: failed to seek to " + std::to_string(chunk->getOffset()));
                mTarget->write(data, chunk->getLength());
            }
        } catch (...) {
            // The file now lacks this chunk. Later writes return quietly at the top, and the
            // exception thrown on here is the one that gets reported.
            mTargetGivenUp = true;
            throw;
        }
        status = mStatistics.registerCloudTransfer(chunk->getLength());
    }
    // A non-zero status stops the download. It becomes the task's result, with no exception
    // stored, and the failed flag keeps the file from being put in place.
    if (status == 0) return;
    DlogFunc(DLOG_DEBUG, "Download file has been stopped(2)\n");
    {
        StateLock lock(mStateMutex);
        mResult = status;
    }
    setTaskFailed();
    // Nothing else would ask for the step that ends the task.
    schedule();
}

void PendingSyncFile::takeChunk(std::unique_ptr<DownloadChunkData> chunk, std::unique_ptr<char[]> data, int decoded,
                                const CloudFolder& folder) {
    // A small file: checking and writing its chunks here costs less than
    // waking a write worker for each.
    if (mCloudFile->mSize <= kWrittenOnReplyWorker) {
        DataChunkRequestor::takeChunk(std::move(chunk), std::move(data), decoded, folder);
        return;
    }
    // A chunk comes only for a registered task, which knows its manager.
    DownloadCompletionListener* listener;
    {
        StateLock lock(mStateMutex);
        listener = mListener;
    }
    // Made while the reply's own object is still active, so the task never
    // looks idle between the reply and its write.
    CancellableObj* cancellable = mRequests.generateObj(nullptr);
    // Cancelled or failed: nothing more is written.
    if (!cancellable) return;
    // From here on the write's object keeps mRequests from becoming empty, so the ending step
    // cannot come before the last chunk has been written.
    listener->queueWrite(new ChunkWrite(this, std::move(chunk), std::move(data), decoded, folder, cancellable));
}

// Stops the download with its first failure and queues the ending step. On true the task owns
// failure; on false an earlier one stands and the caller still has to free it. The group is
// cancelled before mStateMutex is taken, for the lock order given at schedule.
bool PendingSyncFile::setException(DownloadTaskException* failure, bool retry) {
    mRequests.cancel();
    {
        StateLock lock(mStateMutex);
        if (mException) return false;
        mFailed = true;
        mRetry = retry;
        mException.reset(failure);
    }
    schedule();
    return true;
}

// Queues no step, since the canceller ends the task. A last step that is already waiting sees
// mCanceled in finish and gives up the target without telling the listener.
void PendingSyncFile::cancelDownload() {
    {
        StateLock lock(mStateMutex);
        mCanceled = true;
        mResult = 1;
    }
    mRequests.cancel();
}

// Marks the failure without an exception and leaves it to the caller to queue the step that ends
// the task.
void PendingSyncFile::setTaskFailed() {
    mRequests.cancel();
    StateLock lock(mStateMutex);
    mFailed = true;
}

void PendingSyncFile::discardTarget() {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    // Makes a chunk write that comes after this return without touching the target.
    mTargetGivenUp = true;
    if (mTarget) mTarget->discard();
}

std::string PendingSyncFile::destinationFullPath(const std::string& rel) const {
    return mLocalFS->getLocalFSPath() + "/" + rel;
}

// Sets the outcome of the last step. A newer result replaces the older one, while the first
// exception is kept; mFailed and mRetry stay as they are, so what ends here is not marked for a
// retry.
void PendingSyncFile::endWith(int result, std::unique_ptr<DownloadTaskException> failure) {
    StateLock lock(mStateMutex);
    mResult = result;
    if (failure && !mException) mException = std::move(failure);
}

// Turns whatever downloadCompleted throws into result 3 and a stored failure without retry. No
// exception gets out, so finish still discards the target and tells the listener.
void PendingSyncFile::endStep() {
    try {
        downloadCompleted();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "File %s download failed: %s details:%s\n", mCloudFile->getFileFullName().c_str(),
                 e.getMessage().c_str(), e.getFullText().c_str());
        storeFailure(std::make_unique<DownloadTaskException>(e), false);
        endWith(3, nullptr);
    } catch (...) {
        DlogFunc(DLOG_ERROR, "File %s download failed with unknown exception\n",
                 mCloudFile->getFileFullName().c_str());
        storeFailure(std::make_unique<DownloadTaskException>(DownloadTaskException::UNKNOWN_EXCEPTION, "", ""),
                     false);
        endWith(3, nullptr);
    }
}

// Closes the target, checks what happened to the local item meanwhile, settles conflicts and puts
// the file in place, in that order. Each early return leaves the target where it is, for finish to
// discard, and the result tells why: 0 for nothing left to do, 3 for a local side that changed, or
// the answer of the conflict check.
void PendingSyncFile::downloadCompleted() {
    // Without a target the constructor chose to keep the existing file and has set the result to 0
    // already.
    if (!mTarget) return;
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        mTarget->close();
    }
    DlogFunc(DLOG_DEBUG, "Finish reading file from cloud\n");
    mStatistics.updateDownloadComplete();
    std::string destination = mLocalPath;
    // A file new here never replaces what took its name: a user's item made
    // there at any moment before the rename is kept, however late it came.
    const bool replace = !mSyncMode || mLocalRecord;
    if (mSyncMode) {
        FSUtils::FileInfo info = mCloudFile->mFileInfo;
        try {
            FileSync::getFileInfoAndThrowIfChanged(mFileConflictHandler, mLocalRecord.get(),
                                                   destinationFullPath(destination), info);
        } catch (const Exception& e) {
            endWith(3, std::make_unique<DownloadTaskException>(e));
            return;
        }
        // A stub with a record is replaced under the record's own name, which may differ from the
        // path asked for. One without a record appeared during the download and is left alone.
        if (mLocalFile->isStub()) {
            if (!mLocalRecord) {
                endWith(3, std::make_unique<DownloadTaskException>(DownloadTaskException::GENERAL_EXCEPTION,
                                                                   "stub created while downloading file", ""));
                return;
            }
            destination = withoutLeadingSlash(mLocalRecord->getFileFullName());
        }
        // A new file: an item made at its place meanwhile is the user's, not
        // yet known to the cache, and is kept; the portal's version is asked
        // for again later. Its name was just found free, which also answers
        // whether a file deleted on the portal meanwhile left anything here.
        const bool isNew = !mLocalRecord;
        if (isNew && SyncFolderOps::exists(mLocalFS->getLocalFSPath(), destination)) return keepLocalItem(destination);
        // A file deleted on the portal meanwhile ends with 0 and no exception, provided that
        // nothing lies at its local name. If a known file is still there, the download goes on.
        if (mChangedHandler && mChangedHandler->isFileDeleted(*mCloudFile) &&
            (isNew || !SyncFolderOps::exists(mLocalFS->getLocalFSPath(), destination))) {
            endWith(0, nullptr);
            return;
        }
        try {
            // The new name is read from mCloudFile after the handler has seen it. mLocalFile has
            // to follow, because the conflict check looks at what lies at the final destination.
            if (mChangedHandler && mChangedHandler->isFileRenamed(*mCloudFile)) {
                destination = withoutLeadingSlash(mCloudFile->getFileFullName());
                mLocalFile.reset(mLocalFS->getFile(destination));
            }
        } catch (const Exception& e) {
            endWith(3, std::make_unique<DownloadTaskException>(e));
            return;
        }
        bool chunkRequested;
        {
            StateLock lock(mStateMutex);
            chunkRequested = mChunkRequested;
        }
        const int answer = mConflictHandler->handleConflicts(mFolder->getFolderId(), mCloudFile.get(), mCloudFS,
                                                             mLocalFile.get(), mMode, chunkRequested);
        if (answer != 0) {
            endWith(answer, nullptr);
            return;
        }
    }
    bool placed;
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        // The attributes go on the temporary file before the rename, so the file does not show up
        // in the folder without them.
        mTarget->setXAttributesFromCloud(mCloudFile.get(), mSyncMode, mApplyAttributes);
        placed = mTarget->makeRealFile(mLocalFS, destination, static_cast<long>(mCloudFile->mFileInfo.writeTime),
                                       mCloudFile->mFileInfo.type, replace, mPlaced);
    }
    // With replace off, the name may have been taken between the test above and the rename; the
    // item found there stays.
    if (!placed) return keepLocalItem(destination);
    tellPlaced(destination);
    mStatistics.printStatistics();
    endWith(0, nullptr);
}

// The portal's version is asked for again later.
void PendingSyncFile::keepLocalItem(const std::string& destination) {
    DlogFunc(DLOG_ERROR, "File %s changed during sync download. Ignore cloud version\n", destination.c_str());
    // Result 3 with an exception but no retry flag: this task is over, and the local item has not
    // been touched.
    endWith(3, std::make_unique<DownloadTaskException>(DownloadTaskException::GENERAL_EXCEPTION,
                                                       "File changed during sync download. Ignore cloud version", ""));
}

// Taken after the rename, as the listener will see the item: a change a
// user made in between only makes the listener look the name up.
void PendingSyncFile::tellPlaced(const std::string& destination) {
    if (!mPlacedFiles) return;
    struct stat placed;
    // lstat does not follow links, so a symbolic link just placed is recorded itself and not the
    // file it points to. If the item is gone again, nothing is recorded.
    if (::lstat(destinationFullPath(destination).c_str(), &placed) == 0) mPlacedFiles->record(destination, placed);
}

FolderData_IF* PendingSyncFile::getFolderData() { return mFolderData; }

// Null until makeRealFile has filled in mPlaced. The pointer leads into the task and is good until
// reInit or the task's deletion.
const PlacedItem* PendingSyncFile::getPlacedItem() {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    return mPlaced.known() ? &mPlaced : nullptr;
}

// The conflict handler is missing when the constructor ended early, by a failure or because the
// existing file is kept.
bool PendingSyncFile::isConflictDropped() { return mConflictHandler && mConflictHandler->isConflictDropped(); }

std::string PendingSyncFile::getConflictDetails() {
    return isConflictDropped() ? DownloadFileTask::NO_CONFLICT_CREATED : DownloadFileTask::EMPTY_CONFLICT_MESSAGE;
}

// The exception still belongs to the task; reInit and the destructor free it.
DownloadTaskException* PendingSyncFile::getException() {
    StateLock lock(mStateMutex);
    return mException.get();
}

int PendingSyncFile::getResult() {
    StateLock lock(mStateMutex);
    return mResult;
}

// Makes an ended task ready for another attempt. The wait comes first, so that no reply of the old
// attempt writes into the state being cleared. Scheduler and listener are forgotten, so nothing
// runs until registerCloudDownload is called again.
void PendingSyncFile::reInit() {
    mRequests.waitForActivatedObjects();
    clearChunkList();
    {
        StateLock lock(mStateMutex);
        mException.reset();
        mMaps.reset();
        mNextChunkOffset = 0;
        mNextMapPart = 0;
        mFinished = mFailed = mCanceled = mRetry = false;
        mChunkRequested = mMapComplete = mScheduled = mEnded = false;
        mScheduler = nullptr;
        mListener = nullptr;
        // Stands until a step sets another result, so an attempt that breaks off early does not
        // look like a success.
        mResult = 3;
    }
    // The listener goes before the group is reset, and comes back when the new attempt has dealt
    // with its last map part.
    mRequests.unRegisterListener();
    mRequests.reset();
    mStatistics.restart();
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        mPlaced = PlacedItem();
    }
    try {
        // Comes after the flags are cleared, because a failure stored here has to survive: it
        // makes the first step of the new attempt end the task.
        createTarget();
    } catch (const MsgException& e) {
        storeFailure(std::make_unique<DownloadTaskException>(e), false);
    } catch (const Exception& e) {
        storeFailure(std::make_unique<DownloadTaskException>(e), false);
    }
}
