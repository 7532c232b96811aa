// The portal change feed: the run of the download side, the "Wait for
// changes" request loop, and the reply thread that stores each folder's
// records batch by batch and hands them to the per-file decisions.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Threads.h"
#include "common/Uptime.h"
#include "common/UptimeWait.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/SyncProgCallback.h"
#include "fileSync/TLVInputStream.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/CloudSyncRequestSequenceCallback.h"
#include "libcloudBackup/syncTransfer/FoldersRequest.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <boost/chrono.hpp>

#include <ctime>
#include <optional>

namespace {

constexpr int kKindWaitForChanges = 0;
// Shared by value with the constant the exceptions thread puts into its requests; the two must
// change together.
constexpr int kKindExceptions = 1;
constexpr unsigned kFeedPassSeconds = 10;
// Either limit ends a transaction while records are stored. Only entries that are not directories
// count towards this one.
constexpr int kFilesPerCommit = 200;
constexpr time_t kCommitSeconds = 5;

// Reads a stream to its end so that its parent stays in step.
void drain(TLVInputStream* stream) {
    // A null stream is accepted, so callers can pass on a section that was never opened.
    if (stream && !stream->eof()) stream->readString(stream);
}

}  // namespace

void CloudSyncDownloadTask::syncFromPortal(CloudFS* cloudFS, FileSync* fileSync, ManagementStatus* status,
                                           SyncTaskProgCallback* progress, SyncCacheDownloadFiles* files) {
    // Must exist before the reply thread starts, since that thread clears and fills it without
    // testing the pointer.
    mReplyKnowledge = std::make_unique<PortalSyncKnowledge>(files->getReader());
    mDownloadStatus = 0;
    // A clean-up thread of an earlier run that has ended makes way for one
    // of this run; one still running goes on serving.
    if (mKnowledgeCleanupThread && mKnowledgeCleanupThread->try_join_for(boost::chrono::milliseconds(0)))
        mKnowledgeCleanupThread.reset();
    startKnowledgeCleanupThread();
    startDownloadManagers();
    startQueueThreads(files);
    syncFromPortalInternal(cloudFS, fileSync, status, progress, files);
}

// Starts the reply thread and the exceptions thread, then stays in the request loop until a stop
// or an exception. The loop only sends; replies are handled on the other thread, which reports
// back through mNeedWaitForChanges, mExceptionsRequestPending and mFeedCond.
void CloudSyncDownloadTask::syncFromPortalInternal(CloudFS* cloudFS, FileSync* fileSync, ManagementStatus* status,
                                                   SyncTaskProgCallback* progress, SyncCacheDownloadFiles* files) {
    {
        // A stop reads them under the task's lock while the run starts.
        std::lock_guard<std::recursive_mutex> lock(*mTaskMutex);
        mSyncProgress = progress;
        mCloudFS = cloudFS;
    }
    // All three timers start from the same uptime, so their intervals count from the start of this
    // run and not from an earlier one.
    const long long now = static_cast<long long>(rs_init_uptime());
    mLastExceptionsTime = now;
    mLastVersionConflictTime = now;
    mLastLockedFolderTime = now;
    mVersionConflictInterval = 60;
    mExceptionsRequestPending = false;
    // The conflict interval is the smaller of 60 and the exceptions interval: a setting of 30
    // gives 30, while 300 leaves it at 60.
    if (mSendExceptionsInterval < 60) {
        DlogFunc(DLOG_INFO, "syncFromPortal: Setting version conflict interval to match temporary interval (%lld)",
                 static_cast<long long>(mSendExceptionsInterval));
        mVersionConflictInterval = static_cast<long long>(mSendExceptionsInterval);
    }
    // The reply thread of an earlier run is ended before a new one starts, as both would work on
    // the same mReplyKnowledge and changed-files table. The new one is up before the first request
    // goes out.
    termThread(mResponseThread);
    {
        SignalsBlockedScope blocked;
        mResponseThread = std::make_unique<boost::thread>(
            [this, fileSync, status, files] { threadResponseHandlerMultiFolders(fileSync, status, files); });
    }
    startExceptionsThread();
    BACKUP_TRACE("Start getting sync files from portal");
    mNeedWaitForChanges = true;
    mNeedExceptions = !mDisableDownload;
    bool first = true;
    // On the uptime clock: passes stay ten seconds apart whatever the wall clock does.
    unsigned lastPassMs = 0;
    // Lets the first pass go out without the ten-second pause.
    bool passed = false;
    try {
        for (;;) {
            if (mCloudSync->shouldTerm() || mStopping) return;
            if (passed) {
                // Waits on the feed's condition so that a stop ends the pause.
                rs_wait_uptime_on(*mTaskMutex, *mFeedCond, lastPassMs, kFeedPassSeconds * 1000u,
                                  [this] { return mCloudSync->shouldTerm() || mStopping; });
            }
            // The pause also ends on a stop, so the stop is tested again before anything is sent.
            if (mCloudSync->shouldTerm() || mStopping) return;
            lastPassMs = rs_uptime_ms();
            passed = true;
            // Taken before the request goes: its reply may be handled, and
            // flag the next request, before this thread runs on.
            if (mNeedWaitForChanges.exchange(false)) {
                // Only these two types travel with the standing request. The others go through the
                // exceptions thread, so a retry need not wait for the portal to report a change.
                std::vector<ExceptionsTypes::ExceptionType> types{ExceptionsTypes::Portal, ExceptionsTypes::Range};
                ExceptionsRangeMap sent;
                std::map<long long, std::shared_ptr<TransferFolder>> folders = mCloudSync->getTransferFolders();
                const int seq = createWaitForChangesQuery(mCloudFS, folders, types, &sent);
                auto* request = new RequestData;
                request->sequence = seq;
                request->kind = kKindWaitForChanges;
                request->sentExceptions = sent;
                addReplySeq(seq, request);
            }
            if (mNeedExceptions && !mExceptionsRequestPending) {
                // The first request of a run asks for every retryable type left over from earlier
                // runs; later ones carry only what was queued since. DownloadQueueException is in
                // neither list, because the download queue takes care of those versions itself.
                if (first) {
                    std::vector<ExceptionsTypes::ExceptionType> all{
                        ExceptionsTypes::NoDiskSpaceAvailable, ExceptionsTypes::FileLocked,
                        ExceptionsTypes::InvalidFileName,      ExceptionsTypes::CaseConflict,
                        ExceptionsTypes::SystemSpecialFile,    ExceptionsTypes::FileSystemPermission,
                        ExceptionsTypes::Temporary,            ExceptionsTypes::FileIncomplete,
                        ExceptionsTypes::VersionConflict,      ExceptionsTypes::FolderLocked};
                    mExceptionsQueue->addExceptionTypes(all);
                    first = false;
                }
                mExceptionsQueue->notify();
                mNeedExceptions = false;
            }
            // A reply handled since the flags were read left its flag set
            // and its notice unheard: the flags are asked, not the notice.
            std::unique_lock<std::recursive_mutex> lock(*mTaskMutex);
            // A loop, since a condition may wake without cause and stops use the same one. Needed
            // exceptions do not end the wait while a request is still open; otherwise the feed
            // would spin until its reply came.
            while (!mCloudSync->shouldTerm() && !mStopping && !mNeedWaitForChanges &&
                   !(mNeedExceptions && !mExceptionsRequestPending))
                mFeedCond->wait(lock);
        }
    } catch (const Exception& e) {
        if (!mCloudSync->shouldTerm())
            DlogFunc(DLOG_ERROR, "Sync files from portal failed with exception %s", e.what());
    }
}

int CloudSyncDownloadTask::createWaitForChangesQuery(CloudFS* cloudFS,
                                                     std::map<long long, std::shared_ptr<TransferFolder>>& folders,
                                                     std::vector<ExceptionsTypes::ExceptionType>& types,
                                                     ExceptionsRangeMap* sent) {
    static const FoldersRequestKind kWaitForChanges{CloudFS::MSG_WAIT_FOR_CHANGES, "Wait for changes multi folders",
                                                    true};
    const int seq = writeFoldersRequest(cloudFS, mCloudSync, kWaitForChanges, folders, types, sent);
    // A non-zero time means a request is outstanding; the reply thread sets it back to 0 when the
    // reply arrives.
    mWaitForChangesSentTime = static_cast<long long>(rs_init_uptime());
    return seq;
}

// Takes ownership of data. The entry goes into the map before syncSequencesNamed is called, so the
// sequence can already be looked up by then.
void CloudSyncDownloadTask::addReplySeq(int sequence, RequestData* data) {
    mSyncRequests->insert(sequence, data);
    mCloudFS->syncSequencesNamed();
}

RequestData* CloudSyncDownloadTask::removeReplySeq(KolpReceiver* receiver) {
    return removeReplySeq(receiver->getSeq());
}

RequestData* CloudSyncDownloadTask::removeReplySeq(int sequence) {
    RequestData* data = mSyncRequests->remove(sequence);
    // A reply nobody asked for cannot be matched to the ranges that were sent, so it is treated as
    // an error, which ends the reply thread's loop.
    if (!data) throw Exception("Map doesn't contain request seq: " + std::to_string(sequence));
    // Cleared as soon as the reply begins, not once it is handled, so the feed may ask for further
    // exceptions meanwhile.
    if (data->kind == kKindExceptions) mExceptionsRequestPending = false;
    return data;
}

// Stores at most mMaxFilesPerBatch records and leaves the rest in the stream for the next call.
// The number read comes back in count; a non-zero result means the progress side asked for a stop.
int CloudSyncDownloadTask::saveFilesToDB(CloudFilesIterator* it, long long folderId, SyncCacheDownloadFiles* files,
                                         int* count) {
    *count = 0;
    std::shared_ptr<TransferFolder> folder = mCloudSync->getTransferFolder(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, "CloudSyncDownloadTask::saveFilesToDB - no folder id %lld", folderId);
        throw Exception("saveFilesToDB: could not find folder");
    }
    // Has to be tested before nextImpl: the other way round, a record would be taken from the
    // stream when the batch is already full, and would be lost.
    auto more = [&] { return !mCloudSync->shouldTerm() && !mStopping && *count < mMaxFilesPerBatch; };
    if (mDisableDownload) {
        // With downloads disabled the records are still read and counted, so the stream moves on,
        // but nothing is stored.
        while (more() && it->nextImpl()) {
            ++*count;
            if (mSyncProgress && mSyncProgress->getSyncStatus() != 0) {
                BACKUP_TRACE("cloud sync has been stopped");
                return mSyncProgress->getSyncStatus();
            }
        }
        return 0;
    }
    auto report = [&](int filesCounted, long long bytes) {
        if (!mSyncProgress) return 0;
        return mSyncProgress->updateTotal("Sync in progress", filesCounted, bytes, RUN_PHASE_SYNC_IN_PROGRESS);
    };
    // Held in an optional so that one transaction can be committed and the next opened in its
    // place within the loop.
    std::optional<SyncCacheTransaction> transaction(std::in_place, *files);
    try {
        // Starting at 0 makes the time test true for the first record as soon as the uptime is
        // over five seconds, so progress is shown early in each batch.
        long long lastReport = 0;
        int counted = 0;
        long long bytes = 0;
        while (more() && it->nextImpl()) {
            ++*count;
            CloudFile* record = it->getCloudFile();
            CloudUtils::normalizeAttributesString(record, folder->isExtendedAttributesEnabled());
            files->addChangedFile(*record, folderId);
            if (record->mFileInfo.type != FSUtils::DIR_TYPE) {
                ++counted;
                bytes += record->mSize;
            }
            // Both limits are strict: the commit comes with the 201st file, or with the first
            // record read more than five seconds after the last report. A long run of directories
            // is committed by time alone.
            if (static_cast<long long>(rs_init_uptime()) - lastReport > kCommitSeconds || counted > kFilesPerCommit) {
                transaction->commit();
                const int answer = report(counted, bytes);
                // The commit is already done, so a stop here keeps the rows stored so far and
                // leaves no transaction open.
                if (answer != 0) {
                    BACKUP_TRACE("cloud sync has been stopped");
                    return answer;
                }
                transaction.emplace(*files);
                lastReport = rs_init_uptime();
                counted = 0;
                bytes = 0;
            }
        }
        // Commits and reports whatever came in since the last interim commit, which may be
        // nothing.
        transaction->commit();
        return report(counted, bytes);
    } catch (const Exception& e) {
        throw Exception(e.getMessage(), e.getFullText());
    }
}

// One folder message of a reply; false when the folder loop must stop.
bool CloudSyncDownloadTask::handleReplyFolder(TLVInputStream& folders, KolpReceiver* receiver, RequestData* request,
                                              FileSync* fileSync, ManagementStatus* status,
                                              SyncCacheDownloadFiles* files, bool& allEqual) {
    int type = 0;
    std::unique_ptr<TLVInputStream> section = folders.readMsg(&type, false);
    if (!section || type != CloudFS::TAG_FOLDER_DATA) {
        // Anything but a folder section means the rest of the list cannot be followed. The section
        // is read to its end, and allEqual is cleared so that the reply does not pass for a
        // complete one.
        drain(section.get());
        allEqual = false;
        return false;
    }
    long long folderId = 0;
    const std::string idText = section->readTag(CloudFS::TAG_FOLDER_ID, false);
    // An unreadable id becomes 0 and then takes the path for a folder that is not found.
    if (!StringUtils::s2i64(idText, folderId)) folderId = 0;
    std::shared_ptr<TransferFolder> folder = mCloudSync->getTransferFolder(folderId);
    if (!folder) {
        // One folder the engine lacks must not cost the others their changes.
        DlogFunc(DLOG_ERROR, "Wait for changes reply names folder %lld, which is not synced: its records are skipped",
                 folderId);
        // The records must be read past, or the next folder would be read from the middle of this
        // one.
        drain(section.get());
        return true;
    }
    // The parts of a section are read in the order they lie in the stream: id, history, knowledge,
    // then records. These calls cannot change places.
    const std::string history = section->readTag(CloudFS::TAG_DATASET_XML, false);
    if (!history.empty()) mCloudSync->setBackupHistory(folderId, DataSet::fromXML(history));
    mReplyKnowledge->readCloudSyncKnowledgeFromStream(mCloudFS, section.get());
    mReplyKnowledge->savePortalKnowledgeToDB(folderId, files->getWriter());
    deletePortalSyncKnowledge(static_cast<unsigned long long>(folderId));
    folder->setInDownloadMetadata(true);
    ExceptionsRangeMap handled;
    bool stopped = false;
    {
        // The iterator reads from this section, so it lives in a block of its own and is gone
        // before the rest of the section is drained below.
        CloudFS::FilesIterator records(receiver, true, section.get(), false,
                                       mDisableDownload ? nullptr : mCloudSync->getCloudSyncCounters());
        for (;;) {
            int count = 0;
            // Each turn stores one batch and handles it before reading on, which bounds the
            // changed-files table. With a limit of 1000, a folder of 2500 records takes turns of
            // 1000, 1000 and 500, and the short one ends the loop. Exactly 2000 records need a
            // third turn, which reads 0 and stops at the test for an empty batch.
            if (saveFilesToDB(&records, folderId, files, &count) != 0) {
                stopped = true;
                break;
            }
            if (mCloudSync->shouldTerm() || mStopping) {
                stopped = true;
                break;
            }
            if (count == 0) break;
            if (!mDisableDownload) {
                mDownloadStatus = 0;
                if (handleFiles(folderId, mCloudFS, fileSync, status, *mReplyKnowledge, &handled, files) != 0 ||
                    mCloudSync->shouldTerm() || mStopping) {
                    stopped = true;
                    break;
                }
            }
            // The batch has been handled; rows left here would be taken up again together with the
            // next one.
            files->clearPortalChangedFilesTable();
            if (count < mMaxFilesPerBatch) break;
        }
    }
    // A folder stopped part-way resolves nothing: the exceptions that were sent stay in its
    // knowledge and can be asked for again.
    if (stopped || mCloudSync->shouldTerm() || mStopping) {
        allEqual = false;
        return false;
    }
    drain(section.get());
    SyncKnowledge* own = folder->getSyncKnowledge(files->getReader());
    // Runs only after all records are handled, because it needs the complete set of versions that
    // failed this time next to the portal's knowledge and the ranges that were asked for.
    folder->deleteResolvedExceptions(handled, *mReplyKnowledge, request->sentExceptions, files->getReader());
    // Once one folder differs, the rest are not compared. A folder without knowledge of its own
    // leaves the answer as it was.
    if (allEqual && own) allEqual = !SyncKnowledge::isKnowledgeDifferent(mReplyKnowledge->getVersions(), own->getVersions());
    files->clearPortalChangedFilesTable();
    // The same object serves every folder of the reply, so nothing of this one may remain for the
    // next.
    mReplyKnowledge->clear();
    return true;
}

// Handles one reply per turn until a stop or an exception. It is the only place here that takes
// requests back out of the map, and it owns each one until its reply is finished.
void CloudSyncDownloadTask::threadResponseHandlerMultiFolders(FileSync* fileSync, ManagementStatus* status,
                                                              SyncCacheDownloadFiles* files) {
    CloudSyncRequestSequenceCallback callback(mSyncRequests.get());
    registerThreadIdForTransactions(boost::this_thread::get_id());
    try {
        while (!mCloudSync->shouldTerm() && !mStopping) {
            // An earlier reply may have been broken off part-way and left rows or knowledge
            // behind, so each turn begins empty.
            files->clearPortalChangedFilesTable();
            mReplyKnowledge->clear();
            std::unique_ptr<KolpReceiver> receiver(mCloudFS->createSyncReplyMulti(&callback));
            const int seq = receiver->getSeq();
            KOLP_TRACE("RESP START - Wait for changes multi folders - seq=%d", seq);
            auto message = std::make_unique<TLVInputStream>(seq, receiver->getStream(), false);
            // The text itself is not used; reading it moves the stream on to the folder list.
            message->readTag(CloudFS::TAG_CHANGE_TEXT, false);
            std::unique_ptr<RequestData> request(removeReplySeq(receiver.get()));
            if (request->kind == kKindWaitForChanges) mWaitForChangesSentTime = 0;
            int type = 0;
            std::unique_ptr<TLVInputStream> folders;
            if (!message->eof()) folders = message->readMsg(&type, false);
            if (!folders || type != CloudFS::TAG_FOLDER_LIST) throw Exception("Failed to read folders stream");
            bool allEqual = true;
            while (!folders->eof()) {
                if (!handleReplyFolder(*folders, receiver.get(), request.get(), fileSync, status, files, allEqual))
                    break;
            }
            KOLP_TRACE("RESP END - Wait for changes multi folders - seq=%d", seq);
            // Only this kind of reply calls for a new standing request. After an exceptions reply
            // the earlier one is still open, and a second would run beside it. The flag is set
            // before the notice, so the feed finds it whether it is already waiting or not yet.
            if (request->kind == kKindWaitForChanges) {
                if (!mDisableDownload) mNeedWaitForChanges = true;
                std::lock_guard<std::recursive_mutex> lock(*mTaskMutex);
                mFeedCond->notify_all();
            }
            // Holds only if no folder was broken off or found to differ from the portal. Then no
            // metadata is outstanding, and the first run counts as over.
            if (allEqual) {
                if (CloudSyncCounters* counters = mCloudSync->getCloudSyncCounters()) {
                    counters->setMetadataCounter(0);
                    counters->setMetadataSize(0);
                }
                SyncCacheInfo::mFirstRun = false;
            }
            // A reply stopped part-way is dropped with its stream.
            if (folders->eof()) {
                // The streams are nested, so they are finished from the inside out: the folder
                // list, then the message around it, then the receiver.
                folders.reset();
                drain(message.get());
                message.reset();
                receiver->close();
            }
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Interrupted) {
            DlogFunc(DLOG_DEBUG, "threadResponseHandlerMultiFolders: interrupted");
        } else if (!failure.isException()) {
            DlogFunc(DLOG_ERROR, "threadResponseHandlerMultiFolders: Uncaught exception of unknown type");
        } else if (!mCloudSync->shouldTerm()) {
            DlogFunc(DLOG_ERROR, "threadResponseHandlerMultiFolders: Sync files from portal failed with exception %s",
                     failure.message().c_str());
        }
    }
    // Reached after every end of the loop, not only after an exception. It has its own try so that
    // a failure in here cannot skip the restart and the clean-up below.
    try {
        signalStop();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "threadResponseHandlerMultiFolders: signalStop failed with exception");
    }
    // Leaving the loop while the engine is not ending means the download side alone has stopped,
    // so the engine is asked to restart the sync. This also covers a stop through mStopping.
    if (!mCloudSync->shouldTerm()) {
        DlogFunc(DLOG_INFO, "threadResponseHandlerMultiFolders: Failed in handle download files, restart cloud sync");
        mCloudSync->handleCallTermSync("Failed in handle download files, restart cloud sync", 0);
    }
    // Pairs with the registration at the top and comes last, so that it runs on every way out of
    // the loop.
    endTransactionThread();
}
