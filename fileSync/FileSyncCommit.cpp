// The last stage of the upload pipeline: the commit thread.
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/MsgCode.h"
#include "common/UptimeWait.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/CloudCache.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CommittedRows.h"
#include "fileSync/FileSync.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/PortalErrorHandler.h"
#include "fileSync/SyncCacheWriter_IF.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/SyncedMarks.h"
#include "fileSync/UploadThreadLoop.h"

#include <boost/thread/exceptions.hpp>

namespace {

constexpr eSyncDirection kUpload = 1;

// Cloud sync reports every record; a backup reports files and links, and
// counts a refused block against the run's failed files.
bool commitReport(const CommitFileData* record, BackupThreadManagerIface* manager, SyncProgCallback* callback) {
    // Without a manager even a null callback gives true, so commitReply checks record->callback
    // again before using it. In a backup a record that is not a file commit passes whatever its
    // type, while a file commit passes only as type 1 or 3: a file commit of type 2 gives false, a
    // block of type 2 gives true.
    if (!manager) return true;
    return record && callback && (!record->isFileCommit || record->type == 1 || record->type == 3);
}

// Writes the commit thread's held marks when it leaves, however it leaves.
class MarksWrittenAtEnd {
public:
    MarksWrittenAtEnd(SyncedMarks& marks, SyncCacheWriter_IF* writer) : mMarks(marks), mWriter(writer) {}
    ~MarksWrittenAtEnd() { mMarks.write(mWriter); }
    // A copy would run the write again when it is destroyed, so copying is ruled out.
    MarksWrittenAtEnd(const MarksWrittenAtEnd&) = delete;
    MarksWrittenAtEnd& operator=(const MarksWrittenAtEnd&) = delete;

private:
    // Held by reference, so the marks must outlive the guard. The writer is not owned and is null
    // on the backup path.
    SyncedMarks& mMarks;
    SyncCacheWriter_IF* mWriter;
};

}  // namespace

// Counts a record taken from the map until its reply is handled.
class FileSync::RecordInHand {
public:
    // Does not raise the count: commitFiles has already done so under the lock, and the destructor
    // takes back that one step. Build exactly one of these for each increment.
    explicit RecordInHand(FileSync& owner) : mOwner(owner) {}
    ~RecordInHand() {
        {
            std::lock_guard<std::mutex> lock(mOwner.mCommitMutex);
            --mOwner.mRecordsInHand;
        }
        // Notified after the lock is released, so a woken thread can take mCommitMutex at once and
        // read the lowered count.
        mOwner.mCommitCond.notify_all();
    }

private:
    FileSync& mOwner;
};

void FileSync::threadBackupCommitFiles(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name) {
    // The guard lives only as long as this if statement, so the start lock is taken and released
    // at once. The thread waits here until the holder lets go, and does not keep the lock during
    // the run.
    if (manager) std::lock_guard<std::mutex> start(manager->getStartLock());
    // The writer is null because commitReply adds marks only when there is no manager.
    threadCommitFiles(manager, callback, name, nullptr);
}

void FileSync::threadCommitFiles(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name,
                                 SyncCacheWriter_IF* writer) {
    UploadThreadEnds ends;
    // mStop is set and the map emptied in one hold of mCommitMutex, the lock commitFiles holds
    // when it checks mStop before waiting. The sender's status is read only after everyone has
    // been woken.
    ends.finished = [this] {
        {
            std::lock_guard<std::mutex> lock(mCommitMutex);
            mStop = true;
            mCommitTransactionSeqsClear();
        }
        // The sender reads mStop under the sequence lock: pass through it so the wake cannot fall
        // between its check and its wait.
        wakeAll();
        return getSenderStatus();
    };
    ends.stopped = [this] { handleCommitFilesException(); };
    // The exception itself is not used: when refusesRun ends the run, commitFiles has already kept
    // the code and message under mSeqMutex.
    ends.refused = [this](const MsgException&) { handleCommitFilesException(); };
    runBackupUploadThread("threadCommitFiles", manager,
                          [&] { commitFiles(manager, callback, name, writer, nullptr); }, ends);
}

void FileSync::threadCloudSyncCommitFiles(SyncProgCallback* callback, SyncCacheWriter_IF* writer,
                                          PortalErrorHandler* errorHandler) {
    // The last predicate is the test commitFiles uses for a reply being due: with 3 records in the
    // map and 1 still being asked, 2 replies are outstanding. It reads the map and the counter,
    // which belong under the mutex passed beside it.
    runCloudSyncUploadThread(
        "threadCloudSyncCommitFiles", mStop, mCommitThreadExited,
        [&] { commitFiles(nullptr, callback, "", writer, errorHandler); }, mCommitMutex, mCommitCond,
        [this] { return mCommitTransactionSeqs.size() > mCommitsBeingAsked; });
}

// Each turn of the outer loop waits for one reply, matches it to its record by sequence number and
// hands both to commitReply. The catch block then decides whether a failure costs one record, and
// the loop goes on, or ends the thread by throwing. A normal return happens only on mStop, or when
// the sender has finished and the map is empty.
void FileSync::commitFiles(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name,
                           SyncCacheWriter_IF* writer, PortalErrorHandler* errorHandler) {
    DlogFunc(DLOG_DEBUG, "Commit thread started\n");
    // Written a batch at a time and as the thread ends, however it ends. The
    // thread catches up with the replies after nearly every file, so writing
    // whenever it is idle would write a row at a time again.
    CommittedRows rows;
    // Marked once a batch is due (full or its oldest mark held long
    // enough): the thread catches up after nearly every file, so writing
    // whenever none waits would commit a file at a time. Written as the
    // thread ends, however it ends.
    const MarksWrittenAtEnd marksAtEnd(mSyncedMarks, writer);
    for (;;) {
        // Declared outside the try so the catch block can still reach the record. The in-hand
        // count therefore also covers failure handling, and drops only when this turn of the loop
        // is left.
        std::unique_ptr<KolpReceiver> receiver;
        std::unique_ptr<CommitFileData> record;
        std::unique_ptr<RecordInHand> inHand;
        // Stays false until a record is found, so a failure while fetching a reply notifies no
        // callback and counts no failed file.
        bool report = false;
        try {
            for (;;) {
                if (mStop) {
                    DlogFunc(DLOG_DEBUG, "Commit thread finished (1)\n");
                    return;
                }
                // Nothing left to read and a finished sender are seen in one hold of the lock:
                // the sender queues its last replies under it before it says it is finished.
                std::unique_lock<std::mutex> lock(mCommitMutex);
                // A record still being asked has no reply due: waiting for one
                // would outlast a request that throws.
                if (mCommitTransactionSeqs.size() > mCommitsBeingAsked) {
                    // Released before the reply is fetched, so the sender can go on queuing
                    // records under this lock during the call.
                    lock.unlock();
                    receiver.reset(mCloudFS->createSyncReplyMulti(SyncDispatcher::kReplyQueueUploads));
                    break;
                }
                mCommitCond.notify_all();
                // Checked again under the lock because the waits below have no predicate. The
                // ending paths in this file set mStop under the same mutex, so their wake cannot
                // slip in between this check and the wait.
                if (mStop) {
                    DlogFunc(DLOG_DEBUG, "Commit thread finished (2)\n");
                    return;
                }
                // Tests for an empty map, not just for no reply due: with 1 record in the map and
                // 1 being asked nothing is due yet, but its reply may still come, so the thread
                // stays.
                if (mSenderFinished && mCommitTransactionSeqs.empty()) {
                    DlogFunc(DLOG_DEBUG, "Commit thread finished\n");
                    return;
                }
                // With no marks held there is no deadline, so the wait is open-ended; otherwise it
                // lasts at most until the marks fall due. A wake for no reason does no harm, since
                // the loop tests everything again.
                if (mSyncedMarks.size() == 0) {
                    mCommitCond.wait(lock);
                } else if (mSyncedMarks.due()) {
                    // The write runs without the lock so it does not hold up the sender. The state
                    // may change meanwhile, which is why the loop starts over afterwards.
                    lock.unlock();
                    mSyncedMarks.write(writer);
                } else {
                    uptime_wait::waitAtMost(mCommitCond, lock, mSyncedMarks.msUntilDue());
                }
            }
            {
                std::lock_guard<std::mutex> lock(mCommitMutex);
                auto it = mCommitTransactionSeqs.find(receiver->getSeq());
                if (it != mCommitTransactionSeqs.end()) {
                    record = std::move(it->second);
                    mCommitTransactionSeqs.erase(it);
                    // Raised in the same hold of the lock as the erase, so a thread holding the
                    // mutex never finds the record missing from both the map and the count.
                    ++mRecordsInHand;
                }
            }
            // A reply whose sequence number is not in the map, for instance after the map was
            // cleared, is dropped and the next one awaited.
            if (!record) continue;
            inHand = std::make_unique<RecordInHand>(*this);
            report = commitReport(record.get(), manager, callback);
            commitReply(receiver.get(), record, report, manager, name, rows);
            if (rows.size() >= CommittedRows::kBatch) rows.write();
            // Checked here as well as in the idle branch, because a thread that always has a reply
            // due never gets there. By now commitReply has reset the record, so a failure in
            // either write reaches the catch block without one.
            if (mSyncedMarks.due()) mSyncedMarks.write(writer);
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            switch (failure.kind()) {
            case CaughtFailure::Kind::Connection:
                // The record is freed with no report, no failed-file count and no change to
                // mLastFileStatus; the exception then ends the loop.
                record.reset();
                throw IOException("Disconnected from portal", failure.asException());
            case CaughtFailure::Kind::Refused: {
                const int code = failure.code();
                if (record)
                    DlogFunc(DLOG_ERROR, "Upload file %s failed with MsgException %s\n", record->name.c_str(),
                             failure.fullText().c_str());
                // Only a run with a manager takes this way out, before the portal error is stored
                // or the file is reported as failed. Without a manager the same code is handled as
                // an ordinary refusal below.
                if (manager && toMsgCode(code) == MsgCode::InvalidTransactionId) {
                    DlogFunc(DLOG_DEBUG, "Invalid transaction id, retrying file %s upload\n",
                             record ? record->name.c_str() : "");
                    record.reset();
                    throw;
                }
                if (errorHandler && record)
                    errorHandler->updateFolderStatusAfterPortalError(record->folderId, record->path, record->name, code);
                {
                    // Code and message are set in one hold of the lock, so a reader that takes
                    // mSeqMutex gets a matching pair.
                    std::lock_guard<std::mutex> lock(mSeqMutex);
                    mPortalErrorCode = code;
                    mPortalErrorMsg = failure.message();
                }
                handleCommitException(report, record, RS_SYNC_FAILED, failure.message(), name, manager, callback, code);
                // The record is settled first in either case; only then does the code decide
                // whether the thread ends or goes on to the next reply.
                if (refusesRun(code)) throw;
                break;
            }
            case CaughtFailure::Kind::Canceled:
                // The callback's own status is used when there is one. The fallback,
                // RS_SYNC_CANCELLED, does not add to the manager's failed counts.
                handleCommitException(report, record, callback ? callback->getSyncStatus() : RS_SYNC_CANCELLED, "", name,
                                      manager, callback, MSG_ERROR_UPLOAD_FAILED);
                throw;
            // These cost only the current record: it is reported as failed and the loop continues.
            case CaughtFailure::Kind::Permanent:
            case CaughtFailure::Kind::Failure:
                handleCommitException(report, record, RS_SYNC_FAILED, failure.message(), name, manager, callback,
                                      MSG_ERROR_UPLOAD_FAILED);
                break;
            case CaughtFailure::Kind::Locking:
            case CaughtFailure::Kind::Interrupted:
            case CaughtFailure::Kind::Unknown:
                handleCommitException(report, record, RS_SYNC_FAILED,
                                      failure.is<boost::lock_error>() ? "Internal error - locking problem"
                                                                      : "Internal error - general exception",
                                      name, manager, callback, MSG_ERROR_UPLOAD_FAILED);
                throw;
            }
        }
    }
}

// The reply is read first: if that call throws, nothing below runs, so no file is reported as
// done, marked or taken off the upload list. The record is passed by reference so that
// removeCommitData empties the caller's pointer too.
void FileSync::commitReply(KolpReceiver* receiver, std::unique_ptr<CommitFileData>& record, bool report,
                           BackupThreadManagerIface* manager, const std::string& name, CommittedRows& rows) {
    mCloudFS->CommitTransactionReply(receiver);
    if (record->isFileCommit) {
        // Does not depend on report, so a file commit that a backup leaves unreported still gets
        // its row.
        if (record->cache) rows.add(record->cache, *record);
        const FileSyncStatistics& statistics =
            record->statistics ? *record->statistics : FileSyncStatistics::dummyFileSyncStatistics;
        if (report && record->callback) {
            if (!manager) {
                record->callback->fileSyncEnded({record->folderId, record->folderOwner}, record->name, record->path,
                                                record->time, RS_SYNC_OK, "", statistics, record->isNew, kUpload);
            } else {
                record->callback->fileEnded(name, record->name, record->path, record->time, RS_SYNC_OK, "",
                                            statistics, record->isNew);
            }
        }
        // The mark is only held here; commitFiles writes it once a batch is due or the thread
        // ends.
        if (report && !manager)
            mSyncedMarks.add({record->folderId, record->guidGvsn.gvsn, record->path, record->name});
        deleteFileFromUploadList(record->listKey);
    }
    removeCommitData(record);
}

// The map entry was already erased in commitFiles; this wakes the waiting threads and frees the
// record, outside the lock. A null record returns without waking anyone.
void FileSync::removeCommitData(std::unique_ptr<CommitFileData>& record) {
    if (!record) return;
    {
        std::lock_guard<std::mutex> lock(mCommitMutex);
        mCommitCond.notify_all();
    }
    record.reset();
}

// The inner call only borrows the record. If it throws, the record still belongs to commitFiles
// and is freed as its frame unwinds.
void FileSync::handleCommitException(bool report, std::unique_ptr<CommitFileData>& record, eRSSyncStatus status,
                                     const std::string& message, const std::string& name,
                                     BackupThreadManagerIface* manager, SyncProgCallback* callback, int id) {
    handleCommitException_internal(report, record.get(), status, message, name, manager, callback, id);
    removeCommitData(record);
}

void FileSync::handleCommitException_internal(bool report, CommitFileData* record, eRSSyncStatus status,
                                              const std::string& message, const std::string& name,
                                              BackupThreadManagerIface* manager, SyncProgCallback* callback, int id) {
    (void)callback;
    // The id is the portal's own code after a refusal and MSG_ERROR_UPLOAD_FAILED for the other
    // failures.
    if (record && mPortalSupportsMultipleUploads)
        mCloudFS->sendToPortalFileUploadFailed(record->guidGvsn, static_cast<MessageErrorTagID>(id));
    if (record) {
        std::lock_guard<std::mutex> lock(mUploadListMutex);
        // A late reply may belong to an earlier file: a record with key 7 arriving while key 8 is
        // current leaves the flag alone.
        if (record->listKey == mCurrentListKey) mCurrentFileFailed = true;
    }
    if (report) {
        const FileSyncStatistics& statistics = record && record->statistics
                                                   ? *record->statistics
                                                   : FileSyncStatistics::dummyFileSyncStatistics;
        // Cloud sync file commits are settled entirely in this branch, which is why it sets
        // mLastFileStatus itself before returning.
        if (record && record->isFileCommit && !manager) {
            // No word comes for an upload the portal did not commit.
            mSyncedMarks.takeWord(record->folderId, record->path, record->name);
            if (mPortalSupportsMultipleUploads && record->callback)
                record->callback->fileSyncEnded({record->folderId, record->folderOwner}, record->name, record->path,
                                                record->time, status, message, statistics, record->isNew, kUpload);
            deleteFileFromUploadList(record->listKey);
            mLastFileStatus = status;
            return;
        }
        if (record && record->isFileCommit && manager && record->callback)
            record->callback->fileEnded(name, record->name, record->path, record->time, status, message, statistics,
                                        record->isNew);
        // Needs no record and no file commit, so a refused block raises the failed count although
        // fileEnded is not called for it.
        if (manager) {
            if (status == RS_SYNC_FAILED_LOCAL_FILE) manager->incrementFailedLocalFiles();
            if (status == RS_SYNC_FAILED) manager->incrementFailedFiles();
        }
        if (record) deleteFileFromUploadList(record->listKey);
    }
    mLastFileStatus = status;
}

// The caller must hold mCommitMutex. Records still waiting for a reply are dropped without being
// reported.
void FileSync::mCommitTransactionSeqsClear() { mCommitTransactionSeqs.clear(); }

// Stops the run as the finished handler in threadCommitFiles does, but also sets mCommitStatus, in
// the same hold of the lock as mStop. The wake follows once the lock is released.
void FileSync::handleCommitFilesException() {
    {
        std::lock_guard<std::mutex> lock(mCommitMutex);
        mCommitStatus = 1;
        mStop = true;
        mCommitTransactionSeqsClear();
    }
    wakeAll();
}
