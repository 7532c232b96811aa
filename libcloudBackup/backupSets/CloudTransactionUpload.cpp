// The upload thread of a backup run: it drains the scan's work lists, sends
// deletions in batches and hands new and changed files to the chunk
// transfer, whose own threads move and commit them.
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/MsgCode.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "fileSync/CloudFile.h"
#include "fileSync/DeleteFilesTransaction.h"
#include "fileSync/FileSync.h"
#include "fileSync/FileSyncStatistics.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/BackupThreadManager.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/WorkListRecord.h"

#include <boost/shared_ptr.hpp>

#include <ctime>
#include <map>

namespace {

// format must hold exactly one %s, which takes value; without DBG_BACKUP in gDLevel nothing is
// printed.
void traceBackup(const char* format, const char* value) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, format, value);
}

// The share of a record and the path below it, as the line names them.
void splitRecord(const CloudFile& record, std::string& share, std::string& rest) {
    // An empty mPath marks the share's own entry, whose name is the share. Otherwise the first
    // path part is the share: "public/docs/a" gives "public" and "docs/a", while "public" alone
    // gives "public" and an empty rest.
    if (record.mPath.empty()) {
        share = record.mName;
        rest.clear();
        return;
    }
    const size_t slash = record.mPath.find('/');
    share = record.mPath.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : record.mPath.substr(slash + 1);
}

}  // namespace

// Body of the upload thread. Taking and dropping the start lock holds the thread back until its
// holder lets go. The inner try turns a failure of the upload into a reported end; the outer one
// catches a failure of that reporting itself. As setUploadFinished lies inside both, it may be
// called again on the way out.
void CloudTransaction::threadUploadFiles(BackupThreadManager* manager) {
    { std::lock_guard<std::mutex> gate(manager->getStartLock()); }
    std::string text;
    try {
        try {
            const eRSSyncStatus r = uploadFiles(manager);
            mFileSync->setUploadFinished();
            manager->setThreadFinished(r, "", false);
        } catch (...) {
            finishUploadAfterFailure(manager, CaughtFailure::current());
        }
        return;
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.isException()) {
            DlogFunc(DLOG_ERROR, "threadUploadFiles: Uncaught exception %s\n", failure.message().c_str());
            text = failure.message();
        } else {
            DlogFunc(DLOG_ERROR, "threadUploadFiles: Uncaught exception of unknown type\n");
            text = "unknown error";
        }
    }
    // Reporting the end failed once; nothing may escape the thread.
    try {
        mFileSync->setUploadFinished();
        manager->setThreadFinished(RS_SYNC_FAILED, text, false);
    } catch (...) {
        DlogFunc(DLOG_ERROR, "threadUploadFiles: Uncaught exception of unknown type\n");
    }
}

// A lost link asks the manager to resume the run, a portal refusal (a code
// up to 999) ends it as the portal's error, anything else as the agent's.
void CloudTransaction::finishUploadAfterFailure(BackupThreadManager* manager, const CaughtFailure& failure) {
    mFileSync->setUploadFinished();
    switch (failure.kind()) {
    case CaughtFailure::Kind::Connection:
        manager->setThreadFinishedWithRetry(RS_SYNC_FAILED, failure.message());
        return;
    case CaughtFailure::Kind::Refused:
        // Only this case can pass true as the last argument, which marks the end as the portal's
        // error; a refusal that refusesRun turns down still fails the run, but as the agent's.
        manager->setThreadFinished(RS_SYNC_FAILED, failure.message(), refusesRun(failure.code()));
        return;
    case CaughtFailure::Kind::Canceled:
    case CaughtFailure::Kind::Permanent:
    case CaughtFailure::Kind::Failure:
        DlogFunc(DLOG_ERROR, "threadUploadFiles failed %s\n", failure.message().c_str());
        manager->setThreadFinished(RS_SYNC_FAILED, failure.message(), false);
        return;
    case CaughtFailure::Kind::Locking:
        DlogFunc(DLOG_ERROR, "threadUploadFiles failed: boost lock error\n");
        manager->setThreadFinished(RS_SYNC_FAILED, "boost lock error", false);
        return;
    case CaughtFailure::Kind::Interrupted:
    case CaughtFailure::Kind::Unknown:
        DlogFunc(DLOG_ERROR, "threadUploadFiles: Uncaught exception of unknown type\n");
        manager->setThreadFinished(RS_SYNC_FAILED, "unknown error", false);
        return;
    }
}

// Each pass picks one entry under mListsMutex, handles it with the lock released, then tests for
// the end. Retries go first, then deletions, then the current, next and new lists. Returns
// RS_SYNC_OK only when the scan is finished and all lists are empty; an exception from a transfer
// or from the batch leaves through here to threadUploadFiles.
eRSSyncStatus CloudTransaction::uploadFiles(BackupThreadManager* manager) {
    // Lives across passes so that consecutive deletions gather in one request; an upload or the
    // end of the run closes it.
    DeleteFilesTransaction batch(mCloudFolder, mCloudFS, nullptr, false, mProgressCallback);
    // Files put back by an earlier run. The map belongs to this thread alone, while the list
    // counts are shared and need the lock.
    std::map<int, UploadFileData> retries;
    mFileSync->getUploadFileList(retries);

    for (;;) {
        CloudFile record;
        std::string line;
        bool upload = false;
        bool deletion = false;
        {
            // Lowering a count and reading its line form one step under the lock. It is released
            // before any transfer, so a slow upload does not block others that need the lists.
            std::unique_lock<std::mutex> lock(mListsMutex);
            // Call with mListsMutex held. Lines for upload count as work only once mUploadsAllowed
            // is set, whereas deletions and retries are taken at once.
            auto idle = [&] {
                const bool uploadsWaiting =
                    mUploadsAllowed && (mCurrentListCount || mNextListCount || mNewListCount);
                return retries.empty() && mDeleteListCount == 0 && !uploadsWaiting;
            };
            while (idle()) {
                // The wait has no time limit, so a stop is seen only after a wake-up; the status
                // is therefore read before each wait.
                const eRSSyncStatus status = mProgressCallback->getSyncStatus();
                if (status != RS_SYNC_OK) return status;
                // Leaves with neither upload nor deletion set: the pass then closes the batch and
                // reaches the end test below.
                if (mScanFinished) break;
                mListsCondition.wait(lock);
            }
            // Needed as well as the check in the loop, which is not entered when work is already
            // waiting.
            const eRSSyncStatus status = mProgressCallback->getSyncStatus();
            if (status != RS_SYNC_OK) return status;

            if (!retries.empty()) {
                auto first = retries.begin();
                // The entry leaves the stored list before it is sent; sendFileToCloud puts the
                // line back if the run turns out to be stopped before the transfer begins.
                mFileSync->deleteFileFromUploadList(first->first);
                const UploadFileData entry = first->second;
                retries.erase(first);
                line = entry.name;
                // A line that yields no record is dropped. Skipping the end test does no harm, as
                // the next pass finds the lists idle and comes to it.
                if (!createCloudFile(line, record, false)) continue;
                mProgressCallback->eraseTransferred(entry.bytesSent);
                upload = true;
            } else if (mDeleteListCount > 0) {
                // Lowered before the read, so an unusable line also counts as taken. With a count
                // of 3 and one bad line there are three passes and two deletions; lowering it only
                // on success would leave the loop waiting for a line that is not there.
                --mDeleteListCount;
                if (!getNextFile(mDeleteListIn.get(), record, true, line)) continue;
                deletion = true;
            } else if (mUploadsAllowed && (mCurrentListCount || mNextListCount || mNewListCount)) {
                InputStream* list;
                bool isNew = false;
                // The new list comes last, and only its records are marked mIsNew here; the mark
                // travels on to fileEnded.
                if (mCurrentListCount) {
                    --mCurrentListCount;
                    list = mCurrentListIn.get();
                } else if (mNextListCount) {
                    --mNextListCount;
                    list = mNextListIn.get();
                } else {
                    --mNewListCount;
                    list = mNewListIn.get();
                    isNew = true;
                }
                if (!getNextFile(list, record, false, line)) continue;
                record.mIsNew = isNew;
                upload = true;
            }
        }

        if (deletion) {
            std::string share, rest;
            splitRecord(record, share, rest);
            // An entry whose share is not known locally is logged and dropped, and the run goes on
            // with the next one.
            LocalFSMapVal* local = getLocalFSByCloudName(share);
            if (!local) {
                DlogFunc(DLOG_ERROR, "Failed to find a local share %s\n", share.c_str());
            } else {
                // Neighbouring deletions may belong to different shares, so the batch is given the
                // share's cache before each one is added.
                batch.checkCloudCache(local->mCloudCache);
                deleteFiles(&record, mProgressCallback, &batch);
            }
        } else {
            // Deletions reach the portal before the next upload.
            batch.closeRequest();
            if (upload) {
                bool scanFinished;
                {
                    std::lock_guard<std::mutex> lock(mListsMutex);
                    // Copied under the lock so that the callback below is called without holding
                    // mListsMutex. While the scan still runs, the status is left as it is.
                    scanFinished = mScanFinished;
                }
                if (scanFinished) {
                    int rc = 0;
                    // Unforced: a cancel, pause or time-out that came after the
                    // status check above must hold.
                    mProgressCallback->setSyncStatus(RS_SYNC_OK, "Backing up files", "", rc, RUN_PHASE_BACKING_UP,
                                                     false);
                }
                const eRSSyncStatus r = sendFileToCloud(manager, record, line);
                // A file that merely failed comes back as RS_SYNC_OK, so any other value means
                // that the whole run stops.
                if (r != RS_SYNC_OK) {
                    traceBackup("%s\n", "The backup has been stopped");
                    return r;
                }
            }
        }

        bool drained = false;
        {
            std::lock_guard<std::mutex> lock(mListsMutex);
            // The lists may still grow until mScanFinished is set, so empty counts prove nothing
            // before that. With the scan finished, uploads allowed and two new files left, drained
            // stays false and the loop goes on.
            if (mScanFinished && retries.empty() && mDeleteListCount == 0) {
                drained = !mCurrentListCount && !mNextListCount && !mNewListCount;
                // A scan that stopped or failed before it allowed uploads left
                // lines that will never be taken: the run cannot go on.
                if (!drained && !mUploadsAllowed) return RS_SYNC_FAILED;
            }
        }
        if (drained) {
            // The last deletions are answered before the run counts as done,
            // so a refusal fails the run instead of only the log line.
            batch.closeRequest();
            return RS_SYNC_OK;
        }
    }
}

// False stands alike for a null list, a failed read and a line that makes no record; the callers
// skip the entry in each case, having already lowered its count.
bool CloudTransaction::getNextFile(InputStream* list, CloudFile& record, bool noStat, std::string& line) {
    if (!list || !readWorkListRecord(*list, line)) return false;
    return createCloudFile(line, record, noStat);
}

// RS_SYNC_OK means go on with the next entry, even when this file failed or was skipped. Another
// status stops the run, and an exception ends it.
eRSSyncStatus CloudTransaction::sendFileToCloud(BackupThreadManager* manager, CloudFile& record, std::string& line) {
    std::string share, rest;
    splitRecord(record, share, rest);
    // Path below the share: mPath "public/docs" with mName "a.txt" gives "docs/a.txt", and mPath
    // "public" gives "a.txt".
    const std::string relative = record.mName.empty() ? rest : (rest.empty() ? record.mName : rest + "/" + record.mName);
    LocalFSMapVal* local = getLocalFSByCloudName(share);
    if (!local) {
        DlogFunc(DLOG_ERROR, "Failed to find a local share %s\n", share.c_str());
        return RS_SYNC_OK;
    }
    const tDateTime start(static_cast<long>(rs_calendar_time()));
    boost::shared_ptr<FileSyncStatistics> stats(new FileSyncStatistics());
    const int type = record.mFileInfo.type;
    // Only files and links are reported and counted; a folder that fails shows up in the log
    // alone.
    const bool reportable = type == FSUtils::FILE_TYPE || type == FSUtils::LINK_TYPE;
    // Used for stopped, skipped and failed files. A plain success makes no report here, since the
    // transfer's threads commit the file on their own.
    auto report = [&](eRSSyncStatus status, const std::string& message) {
        if (reportable)
            mProgressCallback->fileEnded(mTransactionId, record.mName, record.mPath, start, status, message, *stats,
                                         record.mIsNew);
    };
    try {
        const eRSSyncStatus status = mProgressCallback->getSyncStatus();
        if (status != RS_SYNC_OK) {
            traceBackup("%s\n", "Backup has been stopped");
            // The line is taken: a resumed run finds the file in the list.
            mFileSync->addToUploadList(line);
            return status;
        }
        const int r = mFileSync->UploadFile(
            {mCloudFolder, relative, &record, local->mShareFS.get(), mExtendedAttributes, line}, mProgressCallback,
            local->mCloudCache, stats);
        if (r == RS_SYNC_CANCELLED || r == RS_SYNC_PAUSED || r == RS_SYNC_TIMED_OUT) {
            report(static_cast<eRSSyncStatus>(r), stats->getErrMsg());
            traceBackup("%s\n", "The backup has been stopped");
            return static_cast<eRSSyncStatus>(r);
        }
        // An unreadable local file counts as skipped, not as failed, and does not stop the run.
        if (r == RS_SYNC_FAILED_LOCAL_FILE && reportable) {
            manager->incrementSkippedFiles();
            report(RS_SYNC_FAILED_LOCAL_FILE, stats->getErrMsg());
        }
        return RS_SYNC_OK;
    } catch (...) {
        // Sorts the failure into two outcomes: a throw ends the run, a break fails only this file
        // and reaches the code after the switch.
        const CaughtFailure failure = CaughtFailure::current();
        switch (failure.kind()) {
        case CaughtFailure::Kind::Connection:
            // A lost link is not the file's fault, so the file is neither reported nor counted as
            // failed.
            throw IOException("Failed uploading file", failure.asException());
        case CaughtFailure::Kind::Canceled:
            throw;
        case CaughtFailure::Kind::Refused:
            DlogFunc(DLOG_ERROR, "Upload file %s failed with MsgException %s\n", record.mName.c_str(),
                     failure.message().c_str());
            // A portal error ends the run; an invalid transaction is resent.
            if (refusesRun(failure.code())) {
                report(RS_SYNC_FAILED, failure.message());
                throw;
            }
            if (toMsgCode(failure.code()) == MsgCode::InvalidTransactionId) {
                traceBackup("Invalid transaction id, retrying file %s upload\n", record.mName.c_str());
                throw;
            }
            break;
        case CaughtFailure::Kind::Permanent:
        case CaughtFailure::Kind::Failure:
            DlogFunc(DLOG_ERROR, "Upload file %s failed with exception %s\n", record.mName.c_str(),
                     failure.message().c_str());
            break;
        case CaughtFailure::Kind::Locking:
        case CaughtFailure::Kind::Interrupted:
        case CaughtFailure::Kind::Unknown:
            // These kinds say nothing about the file itself, so the run does not continue after
            // them; the file is still reported first.
            report(RS_SYNC_FAILED, failure.message());
            throw;
        }
        // The file failed; the run goes on.
        report(RS_SYNC_FAILED, failure.message());
        if (reportable) manager->incrementFailedFiles();
        return RS_SYNC_OK;
    }
}

// The callback is told as soon as the entry is in the batch, without waiting for closeRequest and
// the portal's answer. callback may be null, batch may not.
void CloudTransaction::deleteFiles(CloudFile* record, SyncProgCallback* callback, DeleteFilesTransaction* batch) {
    batch->deleteFile(record->mPath, record->mName);
    long long size = record->mSize;
    if (callback) callback->fileDeleted(mTransactionId, record->mName, record->mPath, size);
}
