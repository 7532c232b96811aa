/*
 * Answers reads of a cloud file from a cache file that is filled chunk by chunk. The first read
 * asks for the list of map parts; reads then load parts until the chunk list covers their offset,
 * request their chunk and block on its status until writeChunk has stored it. Requests wait as ops
 * in mOpsToRun, and sendNextRequest runs one per step, turning to read-ahead when that queue is
 * empty. A failure or cancel sets mCanceled and wakes the readers through the statuses.
 * registerCloudDownload has to come before the first read, as schedule does nothing without a
 * scheduler.
 */
#include "libcloudBackup/syncTransfer/PendingStreamingTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/InputStream.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/TargetFolder.h"
#include "libagent/CancellableObj.h"
#include "libcloudBackup/syncTransfer/PendingTempFile.h"

#include <algorithm>

namespace {

using StateLock = std::lock_guard<std::recursive_mutex>;
// The one maximum chunk size whose length a map record cannot carry.
constexpr int kLargestChunk = 16777216;

// Removes one slash at most: "/a/b" gives "a/b", "//a" gives "/a", and an empty path comes back as
// it is.
std::string withoutLeadingSlash(const std::string& path) {
    return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

}  // namespace

PendingStreamingTask::PendingStreamingTask(CloudFolder* folder, const std::string& snapshot, CloudFile* cloudFile,
                                           LocalFS* localFS, CloudFS* cloudFS, StreamBuilder* builder,
                                           int readAheadKB)
    : mFolder(folder), mSnapshot(snapshot), mCloudFS(cloudFS), mBuilder(builder), mCloudFile(*cloudFile) {
    const std::string relativeName = withoutLeadingSlash(mCloudFile.getFileFullName());
    mCacheFile = std::make_unique<PendingRegularFile>(
        relativeName, FileSync::preparePath(relativeName, localFS, &mCloudFile, true));
    if (readAheadKB > 0) {
        // The window is counted in chunks: 4096 KB of read-ahead with an average block of 512 KB
        // gives 8. An average of 0 or less is taken as 512, and a read-ahead smaller than one
        // block gives 0.
        const int averageKb = folder->getAverageBlockSizeKb();
        mReadAheadWindow = static_cast<unsigned long long>(readAheadKB / (averageKb > 0 ? averageKb : 512));
    }
}

PendingStreamingTask::~PendingStreamingTask() {
    // Cancelling and waiting come first, so that no request being handled still uses the members
    // taken down below.
    mRequests.cancel();
    mRequests.waitForActivatedObjects();
    DownloadCompletionListener* listener;
    {
        // Taken out under the lock but called after it, so that the listener's own locks are not
        // nested under mStateMutex.
        StateLock lock(mStateMutex);
        listener = mListener;
        mListener = nullptr;
    }
    if (listener) listener->downloadCompleted(this);
    cancelMapFileRequestsIfNeeded();
    clearOpsToRunList();
    // getNewReader takes the same mutex and finds a null cache file from here on.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    mCacheFile.reset();
}

void PendingStreamingTask::registerCloudDownload(TaskScheduler_IF* scheduler, DownloadCompletionListener* listener) {
    StateLock lock(mStateMutex);
    mScheduler = scheduler;
    mListener = listener;
}

// Keeps at most one step queued: mScheduled is set here and cleared by sendNextRequest once it has
// picked its op, which then calls this again for whatever is left. The scheduler is called after
// the lock has been released.
void PendingStreamingTask::schedule() {
    TaskScheduler_IF* scheduler;
    {
        StateLock lock(mStateMutex);
        if (mScheduled || !mScheduler || mCanceled) return;
        if (mOpsToRun.empty() && mReadAheadContexts.empty()) return;
        mScheduled = true;
        scheduler = mScheduler;
    }
    CancellableObj* cancellable = mRequests.generateObj(nullptr);
    if (!cancellable) DlogFunc(DLOG_DEBUG, "PendingStreamingTask: did not generate cancel handler\n");
    // An on-demand task's steps all run at its level; a refused step
    // (stopping manager) leaves the next schedule free to try again.
    if (!cancellable || !scheduler->scheduleMetaRequest(this, cancellable)) {
        StateLock lock(mStateMutex);
        mScheduled = false;
    }
}

bool PendingStreamingTask::scheduleOp(CloudSyncOp* op) {
    std::unique_ptr<CloudSyncOp> owned(op);
    // A true answer means that the queue was stopped and did not take the op, which owned still
    // holds.
    if (mOpsToRun.pushIfNotStopped(op)) {
        // The stream stopped: nobody may wait for this request.
        owned->abort();
        return false;
    }
    // The queue owns the op now, and the scheduling worker may already have run and deleted it, so
    // op must not be used after this point.
    owned.release();
    schedule();
    return true;
}

bool PendingStreamingTask::sendNextRequest(RequestHandler* replyQueue) {
    std::unique_ptr<DownloadTaskException> failure;
    try {
        std::unique_ptr<CloudSyncOp> op;
        {
            StateLock lock(mStateMutex);
            if (mCanceled) return true;
            // Ops that a reader waits for go before read-ahead, which gets a step when the queue
            // is empty.
            CloudSyncOp* next = nullptr;
            if (mOpsToRun.popIfNotEmpty(next))
                op.reset(next);
            else
                op.reset(mReadAheadContexts.getNextReadAheadOp());
            // Cleared under the lock that covered the pick. An op pushed while the flag was still
            // set queued no step of its own; the schedule call below finds it.
            mScheduled = false;
        }
        if (op) {
            if (CancellableObj* cancellable = mRequests.generateObj(nullptr))
                op->execute(replyQueue, cancellable);
            else
                op->abort();
        }
        schedule();
        return true;
    } catch (...) {
        const CaughtFailure caught = CaughtFailure::current();
        if (caught.isException())
            DlogFunc(DLOG_ERROR, "Exception wile streaming %s: %s, %s\n", mCloudFile.mName.c_str(),
                     caught.message().c_str(), caught.fullText().c_str());
        else if (caught.is<std::exception>())
            DlogFunc(DLOG_ERROR, "std exception while streaming %s: %s\n", mCloudFile.mName.c_str(),
                     caught.what().c_str());
        else
            DlogFunc(DLOG_ERROR, "unkown exception while streaming %s\n", mCloudFile.mName.c_str());
        // Has to be captured inside the handler, while the exception is still the current one.
        failure = DownloadTaskException::fromCurrentException();
    }
    // The request that could not be sent leaves its readers waiting for
    // ever unless the whole stream fails.
    if (setException(failure.get(), false)) failure.release();
    return true;
}

// Readers are woken first, then the wait runs without mStateMutex, because a request being handled
// may need that mutex to finish. A call from inside such a request would wait for itself.
void PendingStreamingTask::cancelDownload() {
    streamingFailed();
    mRequests.cancel();
    mRequests.waitForActivatedObjects();
    StateLock lock(mStateMutex);
    mListener = nullptr;
}

void PendingStreamingTask::cancelAndComplete() {
    DownloadCompletionListener* listener;
    {
        StateLock lock(mStateMutex);
        // Read before cancelDownload clears it. A later call finds null and returns, so the
        // listener is not told twice.
        listener = mListener;
    }
    if (!listener) return;
    cancelDownload();
    listener->downloadCompleted(this);
}

// The task owns failure once this answers true; on false the caller still has to free it. The
// first failure stays, as the later ones are mostly its consequences. streamingFailed locks
// mStateMutex again, which the recursive mutex allows.
bool PendingStreamingTask::setException(DownloadTaskException* failure, bool) {
    StateLock lock(mStateMutex);
    if (mException) return false;
    DlogFunc(DLOG_ERROR, "Straming of %s failed. reason: %s, %s\n", mCloudFile.mName.c_str(),
             failure->getMessage().c_str(), failure->getDetail().c_str());
    mException.reset(failure);
    streamingFailed();
    return true;
}

void PendingStreamingTask::streamingFailed() {
    StateLock lock(mStateMutex);
    if (mCanceled) return;
    DlogFunc(DLOG_DEBUG, "Streaming of %s stopped. canceling\n", mCloudFile.mName.c_str());
    mCanceled = true;
    // Stopped before it is emptied: an op pushed in between would otherwise stay in the queue with
    // its reader waiting.
    mOpsToRun.stop();
    clearOpsToRunList();
    // Wakes every waiting reader.
    mMapFileStatus.cancelIfNotAvailable();
    cancelMapFileRequestsIfNeeded();
    mChunkList.cancelChunkRequests();
}

void PendingStreamingTask::cancelMapFileRequestsIfNeeded() {
    StateLock lock(mStateMutex);
    if (!mMaps) return;
    for (auto& part : *mMaps) part->status.cancelIfNotAvailable();
}

void PendingStreamingTask::clearOpsToRunList() {
    CloudSyncOp* op = nullptr;
    while (mOpsToRun.popIfNotEmpty(op)) {
        op->abort();
        delete op;
    }
}

// A null vector becomes an empty one: the wait in onFirstRead then ends normally, hasMapFile
// answers false and readChunk returns -1. The vector is stored before the status is raised, since
// the woken reader looks at it at once.
void PendingStreamingTask::setMapFileVector(std::unique_ptr<RemoteFileMapVector> maps) {
    {
        StateLock lock(mStateMutex);
        mMaps = maps ? std::move(maps) : std::make_unique<RemoteFileMapVector>();
    }
    mMapFileStatus.setDataAvailable();
}

// Offsets come from adding up the lengths, not from the offset argument: lengths 100, 50 and 30
// land at 0, 100 and 150. The chunks therefore have to be added in file order. The record and the
// list entry are added under one lock, which keeps their indexes equal.
int PendingStreamingTask::addDataChunk(const char* chunkId, int length, long long, bool, const std::string&,
                                       bool skipIdCheck) {
    std::lock_guard<std::mutex> lock(mChunksMutex);
    auto entry = std::make_unique<StreamChunkData>(chunkId, length, mNextChunkOffset);
    // The record first: a reader that finds the entry finds its record.
    mChunkRequests.emplace_back(entry.get(), skipIdCheck);
    mChunkList.addChunk(std::move(entry));
    mNextChunkOffset += length;
    return length;
}

void PendingStreamingTask::doneAddingDataChunks() {
    RemoteFileMap* part = nullptr;
    {
        StateLock lock(mStateMutex);
        if (mMaps && mMapPartsRead < mMaps->size()) part = (*mMaps)[mMapPartsRead].get();
        // Counted before the status is raised, because the reader woken in fetchMapPartsUpTo uses
        // mMapPartsRead to find the next part.
        ++mMapPartsRead;
    }
    if (part) part->status.setDataAvailable();
}

void PendingStreamingTask::writeChunk(DownloadChunkData* chunk, char* data, MockFilesMode) {
    // Only this task's chunk ops send chunks here.
    auto* request = static_cast<StreamChunkRequest*>(chunk);
    try {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        // The cache file cannot write zeros for a mock chunk: the data go in.
        if (mCacheFile->seekp(request->getOffset()) != 0)
            throw Exception("writeChunk: failed to seek to " + std::to_string(request->getOffset()));
        mCacheFile->write(data, request->getLength());
        // Readers use streams of their own from getNewReader, so the bytes have to leave this
        // stream's buffer before the chunk is marked available.
        mCacheFile->flush();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "Streaming %s: failed writing chunk\n", mCloudFile.mName.c_str());
        throw;
    }
    request->entry()->getStatus().setDataAvailable();
}

std::unique_ptr<InputStream> PendingStreamingTask::getNewReader() {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    return mCacheFile ? mCacheFile->getNewReader() : nullptr;
}

bool PendingStreamingTask::verifyNoFailure() {
    StateLock lock(mStateMutex);
    return !mException && !mCanceled;
}

bool PendingStreamingTask::isCanceled() {
    StateLock lock(mStateMutex);
    return mCanceled;
}

bool PendingStreamingTask::hasMapFile() {
    StateLock lock(mStateMutex);
    return mMaps && !mMaps->empty();
}

bool PendingStreamingTask::hasCompletionListener() {
    StateLock lock(mStateMutex);
    return mListener != nullptr;
}

StreamChunkRequest* PendingStreamingTask::requestAt(int index) {
    std::lock_guard<std::mutex> lock(mChunksMutex);
    if (index < 0 || static_cast<size_t>(index) >= mChunkRequests.size()) return nullptr;
    // The address stays valid after the lock is gone: a deque that grows at its end does not move
    // its elements.
    return &mChunkRequests[static_cast<size_t>(index)];
}

ReadAheadChunkOp* PendingStreamingTask::buildReadAheadOp(int index) {
    StreamChunkRequest* request = requestAt(index);
    if (!request || request->entry()->getStatus().getDataAvailability() != DataNotRequested) return nullptr;
    return new ReadAheadChunkOp(request, mFolder, mBuilder, this, this, mCloudFS);
}

// A size of 0 stands for the largest chunk, which is four times the average block: an average of
// 4096 KB gives 4096 * 4096 = 16777216 bytes, the value of kLargestChunk. Another result is logged
// but still used.
int PendingStreamingTask::getRealChunkSize(int size) {
    if (size != 0) return size;
    const int largest = mFolder->getAverageBlockSizeKb() * 4096;
    if (largest != kLargestChunk)
        DlogFunc(DLOG_ERROR, "PendingStreamingTask::setChunkSize - chunkSize is 0 when maxBlockSize is %d\n", largest);
    return largest;
}

// Fills the chunk list at once from a vector whose entries name blocks themselves, not map parts.
// An entry whose decoded name has not the length of a chunk id fails the first read.
bool PendingStreamingTask::listSingleBlocks() {
    std::vector<RemoteFileMap*> parts;
    {
        StateLock lock(mStateMutex);
        for (auto& part : *mMaps) parts.push_back(part.get());
    }
    for (RemoteFileMap* part : parts) {
        const std::string id = StringUtils::hex2ascii(part->name);
        if (id.size() != ChunkMetaData::kChunkIdLength) return false;
        addDataChunk(id.data(), getRealChunkSize(part->size), 0, false, "", true);
    }
    StateLock lock(mStateMutex);
    // Marks the whole vector as read, so that fetchMapPartsUpTo fails for an uncovered offset
    // instead of asking for a part.
    mMapPartsRead = parts.size();
    return true;
}

// Gets the part list and then the first part's chunks, blocking the first reader on both. The
// first entry decides for the whole list: map parts are fetched one by one as reads need them,
// single blocks are listed together. An empty list is no failure here; readChunk notices it
// through hasMapFile.
bool PendingStreamingTask::onFirstRead() {
    mMapFileStatus.setDataRequested();
    scheduleOp(new GetMapFileOp(mSnapshot, mCloudFile.mPath, mCloudFile.mName, mFolder, mCloudFS, this, this,
                                &mMapFileStatus));
    if (!mMapFileStatus.waitForData()) return false;
    if (hasMapFile()) {
        RemoteFileMap* first;
        {
            StateLock lock(mStateMutex);
            first = (*mMaps)[mMapPartsRead].get();
        }
        if (first->name.empty())
            DlogFunc(DLOG_ERROR, "Failed to get map file name from metadata of file %s\n", mCloudFile.mName.c_str());
        if (first->isMap) {
            if (first->status.setDataRequested()) scheduleOp(new ReadMapFileOp(mCloudFS, mFolder, first, this, this));
            if (!first->status.waitForData()) return false;
        } else if (!listSingleBlocks()) {
            return false;
        }
    }
    return verifyNoFailure();
}

bool PendingStreamingTask::fetchMapPartsUpTo(long long offset) {
    // As used here, isOffsetInList answers true while the listed chunks do not yet reach offset,
    // so the loop ends once they cover it.
    while (mChunkList.isOffsetInList(offset)) {
        RemoteFileMap* part;
        {
            StateLock lock(mStateMutex);
            if (mCanceled || !mMaps || mMapPartsRead >= mMaps->size()) return false;
            part = (*mMaps)[mMapPartsRead].get();
        }
        // Parts are read in order: each one's chunks follow the previous ones.
        if (!part->isMap) return false;
        // One of several readers gets true from setDataRequested and sends the request; the others
        // go straight to the wait and share its result.
        if (part->status.setDataRequested()) scheduleOp(new ReadMapFileOp(mCloudFS, mFolder, part, this, this));
        if (!part->status.waitForData()) return false;
    }
    return verifyNoFailure();
}

int PendingStreamingTask::readChunk(char* buffer, long long offset, int size, CloudStreamContext* context) {
    if (isCanceled()) return -1;
    if (offset >= mCloudFile.mSize) return 0;
    if (size <= 0) return 0;
    bool firstReadFailed = false;
    {
        // Readers that arrive during the first read wait here until the part list has been
        // fetched.
        std::lock_guard<std::mutex> lock(mFirstReadMutex);
        if (mFirstReadPending) {
            firstReadFailed = !onFirstRead();
            // Cleared after a failure too, so the first read is not repeated; later readers fail
            // on the checks around it.
            mFirstReadPending = false;
        }
    }
    if (firstReadFailed || !hasMapFile()) {
        DlogFunc(DLOG_ERROR, "PendingStreamingTask: Failed to open map file for %s\n", mCloudFile.mName.c_str());
        return -1;
    }
    if (!fetchMapPartsUpTo(offset)) {
        DlogFunc(DLOG_ERROR, "PendingStreamingTask: readChunk failed - could not rertieve md for offset\n");
        return -1;
    }
    // After this call the context's position hint is the index of the chunk found, which requestAt
    // uses for the matching record.
    StreamChunkData* entry = mChunkList.getChunk(offset, context->positionHint());
    StreamChunkRequest* request = entry ? requestAt(context->positionHint()) : nullptr;
    if (!request) return -1;
    // The conditions run in order: the reader that claims the chunk sends its request, and
    // read-ahead is considered after that op was accepted. A reader that finds the chunk already
    // requested or present goes on to the wait.
    if (entry->getStatus().setDataRequested() &&
        scheduleOp(new ReadChunkOp(request, mFolder, mBuilder, this, this, mCloudFS)) &&
        context->addReadAheadIfNeeded(this, mChunkList.getSize(), mReadAheadWindow)) {
        mReadAheadContexts.addContextIfNeeded(context);
        schedule();
    }
    if (!entry->getStatus().waitForData() || !verifyNoFailure()) return -1;
    // A read stops at the end of its chunk: 400 bytes asked for at 1300 in a chunk that ends at
    // 1500 give 200, and the caller has to read again for the rest.
    const int count = static_cast<int>(std::min<long long>(size, request->endOffset() - offset));
    return context->read(offset, buffer, count);
}
