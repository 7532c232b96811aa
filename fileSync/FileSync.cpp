/*
 * Starts, stops and joins the two upload worker threads and lets callers wait for their work. The
 * parts awaiting a reply are guarded by mSeqMutex and the commits by mCommitMutex, each with its
 * own condition variable. A cloud-sync run goes through initParamsForCloudSync,
 * startThreadsForCloudSync, the uploads with waitForFileUpload, and waitForThreads at the end. The
 * statuses and the portal error kept under those mutexes reach the waiting caller as a return
 * value or a MsgException. A stop sets mStop before it wakes the waiters, so they find it when
 * they look again.
 */
#include "fileSync/FileSync.h"

#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/File.h"
#include "common/SourceFileInputStream.h"
#include "common/LocalFS.h"
#include "common/Threads.h"
#include "fileSync/BlockPreparer.h"
#include "fileSync/SyncCacheWriter_IF.h"

#include <csignal>
#include <cstdio>
#include <ctime>

FileSync::FileSync(CloudFS* cloudFS, EncryptHandlerFactory* factory, int maxChunksInMemoryKB,
                   FileLockedHandler* fileLockedHandler, bool portalSupportsMultipleUploads)
    : mCloudFS(cloudFS),
      mStreamBuilder(std::make_unique<StreamBuilder>(factory)),
      mPreparer(std::make_unique<BlockPreparer>(factory, BlockPreparer::defaultWorkers(),
                                                BlockPreparer::memoryLimitFor(maxChunksInMemoryKB))),
      mPortalSupportsMultipleUploads(portalSupportsMultipleUploads),
      mFileLockedHandler(fileLockedHandler) {
    mSeqDataMap.init(&mSeqCond);
}

size_t FileSync::peakChunkBytesInHand() const { return mPreparer->peakBytesInHand(); }

// Joins without asking for a stop, so it blocks for as long as a thread still runs.
FileSync::~FileSync() {
    deleteSenderThread();
    deleteCommitThread();
}

// Joins with mThreadMutex held, so the sender thread must not need that mutex in order to end. The
// mutex is recursive because startThreadsForCloudSync calls this while holding it.
void FileSync::deleteSenderThread() {
    std::lock_guard<std::recursive_mutex> lock(mThreadMutex);
    if (!mSenderThread) return;
    if (mSenderThread->joinable()) mSenderThread->join();
    mSenderThread.reset();
}

void FileSync::deleteCommitThread() {
    std::lock_guard<std::recursive_mutex> lock(mThreadMutex);
    if (!mCommitThread) return;
    if (mCommitThread->joinable()) mCommitThread->join();
    mCommitThread.reset();
}

std::unique_ptr<std::thread> FileSync::startThread(std::function<void()> body) {
    // A new thread inherits the signal mask of the thread that creates it, so the block has to
    // surround the creation.
    SignalsBlockedScope blocked;
    return std::make_unique<std::thread>(std::move(body));
}

void FileSync::initThreads() {
    mStop = false;
    mUploadFinished = false;
    mSenderFinished = false;
    {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        mSenderStatus = 0;
        mSeqDataMap.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mCommitMutex);
        mCommitTransactionSeqsClear();
    }
    mCloudFolder = nullptr;
    mSeqDataMap.init(&mSeqCond);
    // An upload taken after the last run's sender ended may have left its
    // request in a lost link's buffer; its file is listed for this run.
    mCloudFS->forgetBufferedRequests();
}

// The flag is set first and the notifies are sent under the mutexes: a waiter has either yet to
// test mStop, and will see it, or is already asleep and gets the wake-up.
void FileSync::stopBackupThreads() {
    mStop = true;
    {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        mSeqDataMap.clear();
        mSeqCond.notify_all();
    }
    std::lock_guard<std::mutex> lock(mCommitMutex);
    mCommitCond.notify_all();
}

void FileSync::initParamsForCloudSync() {
    initThreads();
    {
        std::lock_guard<std::mutex> lock(mCommitMutex);
        mCommitStatus = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        // -1 stands for no portal error; waitForRequests and isUploadFailed both rely on it lying
        // outside the codes from 0 up.
        mPortalErrorCode = -1;
        mPortalErrorMsg.clear();
    }
    mLastFileStatus = 0;
}

void FileSync::startThreadsForCloudSync(SyncProgCallback* callback, SyncCacheWriter_IF* writer,
                                        PortalErrorHandler* errorHandler) {
    std::lock_guard<std::recursive_mutex> lock(mThreadMutex);
    // A thread that has ended must still be joined before its object is replaced. The exit flag is
    // cleared before the start, since clearing it afterwards could wipe out a value the new thread
    // had already set.
    if (!mSenderThread || mSenderThreadExited) {
        deleteSenderThread();
        SyncCacheReader_IF* reader = writer ? writer->getReader() : nullptr;
        mSenderThreadExited = false;
        mSenderThread = startThread([this, callback, errorHandler, reader] {
            threadCloudSyncSendMissingBlocks(callback, errorHandler, reader);
        });
    }
    if (!mCommitThread || mCommitThreadExited) {
        deleteCommitThread();
        mCommitThreadExited = false;
        mCommitThread = startThread(
            [this, callback, writer, errorHandler] { threadCloudSyncCommitFiles(callback, writer, errorHandler); });
    }
}

// Taking and dropping the mutex before the notify closes a gap: a waiter that has tested its
// condition but is not yet asleep still holds the mutex, and would otherwise miss the wake-up.
void FileSync::wakeAll() {
    { std::lock_guard<std::mutex> lock(mSeqMutex); }
    mSeqCond.notify_all();
    wakeCommitWaiters();
}

void FileSync::waitUntilCommitsSettled(const std::atomic<bool>& giveUp) {
    std::unique_lock<std::mutex> lock(mCommitMutex);
    mCommitCond.wait(lock, [&] {
        return giveUp || mStop || (mCommitTransactionSeqs.empty() && mRecordsInHand == 0 && mSyncedMarks.settled());
    });
}

void FileSync::wakeCommitWaiters() {
    { std::lock_guard<std::mutex> lock(mCommitMutex); }
    mCommitCond.notify_all();
}

void FileSync::signalStopThreads() {
    mUploadFinished = true;
    mStop = true;
    wakeAll();
}

void FileSync::waitForThreads() {
    signalStopThreads();
    deleteSenderThread();
    deleteCommitThread();
    // This map belongs to the sender and has no mutex, so it can be cleared only after the sender
    // has been joined.
    mCommitsAfterParts.clear();
    {
        std::lock_guard<std::mutex> lock(mCommitMutex);
        mCommitTransactionSeqsClear();
    }
    std::lock_guard<std::mutex> lock(mSeqMutex);
    mSeqDataMap.clear();
}

void FileSync::setUploadFinished() {
    {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        mUploadFinished = true;
        mSeqCond.notify_all();
    }
    std::lock_guard<std::mutex> lock(mCommitMutex);
    mCommitCond.notify_all();
}

// Waits for the parts and then for the commits, and looks at the parts again after a wake-up,
// since the sender makes commits out of parts. mSeqMutex is released before mCommitMutex is taken,
// so the two are not nested. Where both statuses are set, the commit's replaces the sender's.
int FileSync::waitForRequests() {
    int result = 0;
    bool done = false;
    while (!done && !mStop) {
        std::unique_lock<std::mutex> seqLock(mSeqMutex);
        if (mSenderStatus != 0) result = mSenderStatus;
        if (mSeqDataMap.empty() && mPartsInHand == 0) {
            mSeqCond.notify_all();
            seqLock.unlock();
            std::unique_lock<std::mutex> commitLock(mCommitMutex);
            if (mCommitTransactionSeqs.empty() && mRecordsInHand == 0) {
                done = true;
            } else if (mStop) {
                mCommitTransactionSeqsClear();
                done = true;
            } else {
                mCommitCond.wait(commitLock);
            }
            if (mCommitStatus != 0) result = mCommitStatus;
        } else if (!mStop) {
            mSeqCond.wait(seqLock);
        } else {
            result = RS_SYNC_FAILED;
        }
    }
    mSeqCond.notify_all();
    std::lock_guard<std::mutex> lock(mSeqMutex);
    if (mSenderStatus == RS_SYNC_FAILED && mPortalErrorCode >= 0) {
        MsgException error(mPortalErrorCode, mPortalErrorMsg);
        throw error;
    }
    return result;
}

int FileSync::waitForFileUpload() {
    DlogFunc(DLOG_DEBUG, "FileSync Waiting for all requests\n");
    int result = waitForRequests();
    if (result == 0) result = mLastFileStatus;
    if (mStop) {
        deleteSenderThread();
        deleteCommitThread();
    }
    if (isUploadFailed()) {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        throw MsgException(mPortalErrorCode, mPortalErrorMsg);
    }
    return result;
}

// The cast folds two tests into one: codes 0 to 999 pass, while -1 becomes 4294967295 and does
// not. A file the portal reports locked (1008) is therefore not a failed upload here, even with a
// positive status. The commit status is fetched first, so that the two mutexes are not nested.
bool FileSync::isUploadFailed() {
    const int commitStatus = getCommitStatus();
    std::lock_guard<std::mutex> lock(mSeqMutex);
    return (mSenderStatus > 0 || commitStatus > 0 || mLastFileStatus > 0) &&
           static_cast<unsigned>(mPortalErrorCode) < 1000u;
}

int FileSync::getSenderStatus() {
    std::lock_guard<std::mutex> lock(mSeqMutex);
    return mSenderStatus;
}

int FileSync::getCommitStatus() {
    std::lock_guard<std::mutex> lock(mCommitMutex);
    return mCommitStatus;
}

int FileSync::getPortalErrorCode() {
    std::lock_guard<std::mutex> lock(mSeqMutex);
    return mPortalErrorCode;
}

bool FileSync::hasSenderThread() {
    std::lock_guard<std::recursive_mutex> lock(mThreadMutex);
    return mSenderThread != nullptr;
}

bool FileSync::hasCommitThread() {
    std::lock_guard<std::recursive_mutex> lock(mThreadMutex);
    return mCommitThread != nullptr;
}

// insert keeps what out already holds under a key, so an exact copy needs an empty map.
void FileSync::getUploadFileList(std::map<int, UploadFileData>& out) {
    std::lock_guard<std::mutex> lock(mUploadListMutex);
    for (const auto& entry : mUploadFiles) out.insert(entry);
}

void FileSync::deleteFileFromUploadList(int txId) {
    std::lock_guard<std::mutex> lock(mUploadListMutex);
    mUploadFiles.erase(txId);
}

void FileSync::clearUploadFiles() {
    std::lock_guard<std::mutex> lock(mUploadListMutex);
    mUploadFiles.clear();
}

void FileSync::updateNumBytesSent(int txId, long long bytes) {
    std::lock_guard<std::mutex> lock(mUploadListMutex);
    auto it = mUploadFiles.find(txId);
    if (it != mUploadFiles.end()) it->second.bytesSent += bytes;
}

int FileSync::updateCloudByteTransfer(int bytes, FileSyncStatistics& statistics, long long* total) {
    statistics.incrementTotalReqChunksSize(bytes);
    if (total) *total += bytes;
    return bytes;
}

// Puts the local time before the extension. The stamp brings its own dot, so for a.b.txt it lands
// between "a.b." and "txt". Milliseconds are dropped: two times within one second give the same
// name.
std::string FileSync::addTimeStamp(const std::string& name, long long timeMs) {
    const time_t seconds = static_cast<time_t>(timeMs / 1000);
    struct tm local = {};
    localtime_r(&seconds, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%4d-%02d-%02dT%02d-%02d-%02d.", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name + stamp;
    return name.substr(0, dot + 1) + stamp + name.substr(dot + 1);
}

// Replaces out with a snapshot of the keys; entries may come and go as soon as the mutex is
// released.
void FileSync::GetMissingBlocksSequencesCallback::getSequences(std::vector<int>& out) {
    std::lock_guard<std::mutex> lock(mOwner->mSeqMutex);
    out.clear();
    mOwner->mSeqDataMap.forEachKey([&out](int key) { out.push_back(key); });
}

void FileSync::CommitTransactionSequencesCallback::getSequences(std::vector<int>& out) {
    std::lock_guard<std::mutex> lock(mOwner->mCommitMutex);
    out.clear();
    for (const auto& entry : mOwner->mCommitTransactionSeqs) out.push_back(entry.first);
}

InputStream* getFileInputStream(LocalFS* localFS, File* file) {
    if (file->getInfo().type == FSUtils::LINK_TYPE) {
        std::string target;
        if (!FSUtils::readlink(localFS->getLocalFSPath() + "/" + file->getRelFileName(), target)) return nullptr;
        return new BufferInputStream(target.data(), static_cast<int>(target.size()));
    }
    const FSUtils::FileInfo& listed = file->getInfo();
    // Only a regular file passes on its listed size; other types pass -1.
    const long long listedSize = listed.type == FSUtils::FILE_TYPE ? static_cast<long long>(listed.size) : -1;
    return SourceFileInputStream::open(localFS->getLocalFSPath() + "/" + file->getRelFileName(), listedSize);
}
