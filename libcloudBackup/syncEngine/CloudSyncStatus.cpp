// The engine's computed status: the "/proc/cloudsync" nodes, the service
// status and its one global value, the folders' sync status, the switch
// between "Sync in progress" and "Synced", and the run's background task.
#include "common/Dlog.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheAsync.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

const char kProcPath[] = "/proc/cloudsync";
const char kThroughputPath[] = "/proc/cloudsync/throughput";
const char kServiceStatusPath[] = "/proc/cloudsync/serviceStatus";
const char kCacheFile[] = "CloudSync.db";
const char kPackedCopy[] = "cloudSync.db.tgz";

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

// The size in KB of a file, -1 when it is not there.
long long sizeKB(const std::string& path, struct stat* out = nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Filled on success alone, so a caller's zeroed struct stays zeroed when the file is missing.
    if (out) *out = st;
    // Whole kilobytes, rounded down: 2047 bytes give 1, and 1023 bytes give 0, which is still
    // distinct from the -1 of a missing file.
    return static_cast<long long>(st.st_size) / 1024;
}

}  // namespace

// Answers reads of the computed nodes. The root and the throughput path must match exactly, while
// the service status path also serves its members; other paths give the null DataSet.
DataSet CloudSync::supply(const std::string& path) {
    if (path == kProcPath) {
        DataSet status(DataSet::OBJ, "CloudSyncStatus");
        status.setAttribute("serviceStatus", getServiceStatus());
        {
            // The history is cloned under its mutex, so the returned record shares nothing that a
            // later update could change.
            std::lock_guard<std::mutex> lock(*backupHistoryMutex);
            status.setAttribute("backupHistory", backupHistory.clone());
        }
        if (isConnected()) {
            status.setAttribute("portalName", DataSet(portalServerName.c_str()));
            status.setAttribute("supportAddFolders", DataSet(true));
        }
        // Read once, so the test and the lookup use the same id even if a run starts in between. 0
        // stands for no task.
        const int taskId = taskData.mTaskId;
        if (taskId != 0) {
            // From the manager that holds the task: the process has one,
            // whichever database it was first published to.
            const DataSet task = BgTaskMgr::instance()->GetTaskDataSet(taskId);
            const DataSet progress = isNull(task) ? task : syncModule->getSyncProgress(task);
            if (!isNull(progress)) status.setAttribute("cloudSyncProgress", progress);
        }
        const std::string recovery = getRecoveryDBPath();
        if (!recovery.empty()) {
            DataSet snapshot(DataSet::OBJ, "RecoveryGatewaySnapshotStatus");
            struct stat st {};
            const long long recoveryKB = sizeKB(recovery, &st);
            // Without a recovery file the snapshot record is still attached, but lacks its date
            // and size.
            if (recoveryKB >= 0) {
                snapshot.setAttribute("lastDBRecoverySnapshot",
                                      DataSet(tDateTime(static_cast<long>(st.st_ctime)).strVal().c_str()));
                snapshot.setAttribute("snapshotSizeKB", DataSet(recoveryKB));
            }
            if (syncStatus == 22) {
                // A missing database gives -1, which is raised to 0 here so that the one test
                // below covers both a missing and an empty file.
                const long long databaseKB = std::max(0LL, sizeKB(workPath + "/" + kCacheFile));
                struct stat packed {};
                const long long packedKB = sizeKB(workPath + "/" + kPackedCopy, &packed);
                // A packed copy under 1024 bytes yields no progress value.
                if (packedKB >= 0 && databaseKB != 0 && packed.st_size >= 1024) {
                    // Progress is an estimate that takes the packed copy to be an eleventh of the
                    // database. For 1100 KB the expected size is 100 KB, so a copy of 40 KB reads
                    // 40 and one of 120 KB is capped at 100. A database below 11 KB expects 0,
                    // which reports 100 and avoids a division by zero.
                    const long long expected = databaseKB / 11;
                    const long long progress =
                        expected == 0 || packedKB > expected ? 100 : packedKB * 100 / expected;
                    snapshot.setAttribute("snapshotProgress", DataSet(progress));
                }
            }
            status.setAttribute("recoveryGatewaySnapshot", snapshot);
        }
        return status;
    }
    if (path == kThroughputPath) {
        DataSet throughput = db->constructFromPath(path);
        throughput.setAttribute("upKbps", speedHandler.getOutSpeedHistory());
        throughput.setAttribute("downKbps", speedHandler.getInSpeedHistory());
        return throughput;
    }
    // The eviction device never exists here.
    if (path.compare(0, sizeof kServiceStatusPath - 1, kServiceStatusPath) == 0) {
        // The sizeof counts the terminating zero, hence the -1. For
        // "/proc/cloudsync/serviceStatus/id" the rest is "/id", and the member looked up is "id".
        // The full record is computed first, even for one member.
        const std::string rest = path.substr(sizeof kServiceStatusPath - 1);
        DataSet status = getServiceStatus();
        if (rest.empty() || rest == "/") return status;
        return status.getPathNoThrow(rest[0] == '/' ? rest.substr(1) : rest);
    }
    return DataSet::NullDataSet;
}

// Builds the service status record. It starts from syncStatus and refines it in steps: pending
// uploads, folders without a usable root, then the folders' own states. The counters are collected
// on the way, and the order matters because each step looks at the status the one before it left.
DataSet CloudSync::getServiceStatus() {
    // During an index upgrade 17 takes the place of the stored status; syncStatus itself is not
    // changed.
    int status = indexUpgradeRunning ? 17 : syncStatus.load();
    int uploading = 0;
    int downloading = 0;
    if (cacheAsync) {
        // The two force flags ask for one count from the database and are cleared right after, so
        // the next call is free to use the cached counters.
        uploading = cacheAsync->getNumNotSyncedFiles(forceGetUploadCounterFromDB);
        downloading = cacheAsync->getNumFilesInDownload(forceGetDownloadCounterFromDB);
        forceGetUploadCounterFromDB = false;
        forceGetDownloadCounterFromDB = false;
        // Pending uploads turn the status into 15 unless it is one of these. With two files
        // waiting, 14 becomes 15 while 7 stays 7.
        static const std::set<int> kept = {3, 7, 12, 16, 23};
        if (uploading > 0 && !kept.count(status)) status = 15;
    } else if (syncCacheInfo) {
        // Without cacheAsync the counts are reported but do not alter the status.
        uploading = syncCacheInfo->getFilesToUploadCounter();
        downloading = syncCacheInfo->getFilesToDownloadCounter();
    }
    // A folder without its root syncs nothing, whatever its rows say: the
    // place of its files is unavailable until the root is back.
    if (status == 14 || status == 15) {
        // Works on a copy of the map, so the root checks run without holding the map's lock.
        const auto folders = getFolderDataMap();
        const auto rootUnusable = [](const auto& entry) { return entry.second->isRootUnusable(); };
        if (std::any_of(folders.begin(), folders.end(), rootUnusable)) status = 9;
    }
    // A status changed to 15 or 9 above does not come in here; the folders are asked only when
    // everything so far says 14.
    if (status == 14) {
        try {
            std::set<int> fromFolders;
            for (const auto& entry : getFolderDataMap()) {
                // Maps a folder's own status code to a global one. The change queue matters just
                // for folders whose code is not listed. If one folder has code 12 and another has
                // queued changes, the set is {19, 15} and getSyncGlobalStatus chooses 19.
                static const std::map<int, int> byCode = {{3, 18}, {12, 19}, {13, 20}, {14, 21}, {15, 24}};
                const auto found = byCode.find(entry.second->getStatus().getStatus());
                if (found != byCode.end())
                    fromFolders.insert(found->second);
                else if (!entry.second->getChangeQueue().empty())
                    fromFolders.insert(15);
            }
            status = getSyncGlobalStatus(fromFolders);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "getServiceStatus: getting state failed with exception %s\n", e.what());
            // A failure while reading the folders is shown as status 7, so the caller still gets a
            // complete record.
            status = 7;
        } catch (...) {
            DlogFunc(DLOG_ERROR, "getServiceStatus: getting state failed with unknown exception\n");
            status = 7;
        }
    }
    // Corrects the counters before they are read below, so the order of these lines counts.
    if (syncCacheDownloadFiles) counters->verifyCountersNotNegative();
    const int metadata = counters->getMetadataCounter();
    // With stubs disabled the larger of the two counts is shown, not the sum: 2 files and 5
    // metadata items give 5.
    if (!stubsEnabled) downloading = std::max(downloading, metadata);

    // Read without the scan lock: a scan start holds it while it joins.
    const int scanKindNow = getScanKind();
    // Read once into an array, because the same four values go to one of two groups of attributes
    // below.
    const int scanCounters[4] = {counters->getScanningCounter(), counters->getRemoveDeletedFilesCounter(),
                                 counters->getFilesCheckedForDeleteCounter(),
                                 counters->getFilesCheckedForDeletePercent()};
    const bool selfVerify = scanKindNow == 2;

    long long totalFiles = 0;
    long long totalSize = 0;
    // The totals are added up during the first run while something is downloading; at other times
    // both stay 0. Folders without a history are skipped.
    if (SyncCacheInfo::mFirstRun && isDownloading()) {
        for (const auto& entry : getFolderDataMap()) {
            const DataSet history = entry.second->getBackupHistory();
            if (isNull(history)) continue;
            const DataSet files = history.getAttributeNoThrow("totalFiles");
            const DataSet size = history.getAttributeNoThrow("totalSize");
            if (!isNull(files)) totalFiles += files.intValue(0LL);
            if (!isNull(size)) totalSize += size.intValue(0LL);
        }
    }

    DataSet record(DataSet::OBJ, "CloudSyncConfStatus");
    record.setAttribute("id", DataSet(enumString("SyncGlobalStatusID", status).c_str()));
    record.setAttribute("uploadingFiles", DataSet(uploading));
    record.setAttribute("uploadingFileName", DataSet(getCurrentUploadFile().c_str()));
    record.setAttribute("downloadingFiles", DataSet(downloading));
    record.setAttribute("downloadingFileName", DataSet(getCurrentDownloadFile().c_str()));
    record.setAttribute("downloadingMetadata", DataSet(metadata));
    record.setAttribute("streamingFiles", DataSet(counters->getStreamingCounter()));
    record.setAttribute("onDemandFiles", DataSet(counters->getOnDemandCounter()));
    record.setAttribute("metadataSize", DataSet(counters->getMetadataSize()));
    const char* plain[4] = {"scanningFiles", "removingDeletedFiles", "filesCheckedForDelete",
                            "filesCheckedForDeletePercent"};
    const char* verify[4] = {"selfVerificationScanningFiles", "selfVerificationRemovingDeletedFiles",
                             "selfVerificationFilesCheckedForDelete",
                             "selfVerificationFilesCheckedForDeletePercent"};
    // Both groups are written each time and one of them holds zeros, so a reader finds all eight
    // fields whichever kind of scan is running.
    for (int i = 0; i < 4; ++i) record.setAttribute(plain[i], DataSet(selfVerify ? 0 : scanCounters[i]));
    for (int i = 0; i < 4; ++i) record.setAttribute(verify[i], DataSet(selfVerify ? scanCounters[i] : 0));
    record.setAttribute("totalFiles", DataSet(static_cast<int>(totalFiles)));
    record.setAttribute("totalSize", DataSet(totalSize));
    return record;
}

// The list is an order of priority, not of size: {15, 19} gives 19 and {18, 21} gives 18. If no
// folder contributed a value, a download gives 15, a running scan of kind 1 gives 16, and
// otherwise the status is 14.
int CloudSync::getSyncGlobalStatus(const std::set<int>& fromFolders) {
    for (int value : {24, 20, 19, 18, 21, 15})
        if (fromFolders.count(value)) return value;
    if (isDownloading()) return 15;
    if (getScanKind() == 1 && counters->isScanning()) return 16;
    return 14;
}

// Asks the cheap source first: queued changes answer 1 without touching the cache. With no reader
// and an empty queue the answer is 0. After that a download gives 1, and the cache's aggregate
// decides, where 9 gives 2, 3 gives 0 and other values give 1.
int CloudSync::getFolderSyncStatus(FolderData* folder, SyncCacheReader* reader) {
    if (!folder->getChangeQueue().empty()) return 1;
    if (!reader) return 0;
    if (reader->isCloudFolderDownloading(folder->getFolderId())) return 1;
    std::set<eFileSyncStatus> statuses;
    const int aggregate = reader->getFolderSynced(folder->getFolderId(), "", statuses);
    if (aggregate == 9) return 2;
    return aggregate == 3 ? 0 : 1;
}

// A file waiting in the download queue is not on disk yet: the folder is
// not synced until the queue is empty too.
bool CloudSync::isDownloading() {
    return counters->isDownloading() || (syncCacheInfo && syncCacheInfo->getFilesToDownloadCounter() > 0);
}

// The event tells a change: every upload request of the portal passes
// here, and an event per file would tell the same status over again.
void CloudSync::setStatusInSync() {
    // Status 16 is left as it is, and just the progress text is refreshed, so an upload or
    // download ending during that state does not replace it.
    if (syncStatus == 16) {
        taskData.setProgString("Scanning");
        taskData.mInternalStatus = RUN_PHASE_SYNCED;
    } else if (inUpload || isDownloading()) {
        // exchange stores the new value and returns the old one in a single step, so of two
        // threads arriving together one sees the change and sends the event.
        if (syncStatus.exchange(15) != 15) sendSyncStatusEvent();
        taskData.setProgString("Sync in progress");
        taskData.mInternalStatus = RUN_PHASE_SYNC_IN_PROGRESS;
    } else {
        if (syncStatus.exchange(14) != 14) sendSyncStatusEvent();
        taskData.setProgString("Synced");
        taskData.mInternalStatus = RUN_PHASE_SYNCED;
    }
}

// "Sync in progress" told while files waited for download is told again
// once they are on disk; nothing else sets it back when no upload follows.
void CloudSync::downloadQueueDrained() {
    // Other statuses are not touched. setStatusInSync decides again, so an upload still under way
    // keeps 15.
    if (syncStatus == 15) setStatusInSync();
}

void CloudSync::setStatusInUpload(bool uploading) {
    // The flag is set before the call because setStatusInSync reads it.
    inUpload = uploading;
    setStatusInSync();
}

// Answers the task manager's query from the live task data.
void CloudSync::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                            DataSet& result) {
    // Both sizes are copied first, so the test and the division see the same numbers even if the
    // run resets them meanwhile.
    const long long transferred = taskData.mTransferredSize;
    const long long changed = taskData.mChangedSize;
    // 50 bytes of 200 give 25. The percentage is 0 as long as either size is not positive.
    percentage = transferred <= 0 || changed <= 0 ? 0 : static_cast<int>(transferred * 100 / changed);
    description = taskData.getProgString();
    status = taskData.mRunningStatus;
    result = DataSet(DataSet::OBJ, "SyncTaskProgress");
    setResult(result);
}

void CloudSync::setResult(DataSet& result) {
    result.setAttribute("actualtransferredSize", DataSet(taskData.mActualTransferredSize.load()));
    result.setAttribute("changedFiles", DataSet(taskData.mChangedFiles.load()));
    result.setAttribute("changedSize", DataSet(taskData.mChangedSize.load()));
    result.setAttribute("progstring", DataSet(taskData.getProgString().c_str()));
    result.setAttribute("totalFiles", DataSet(taskData.mTotalFiles.load()));
    result.setAttribute("totalSize", DataSet(taskData.mTotalSize.load()));
    result.setAttribute("transferredFiles", DataSet(taskData.mTransferredFiles.load()));
    result.setAttribute("transferredSize", DataSet(taskData.mTransferredSize.load()));
    std::string internal;
    // The attribute is left out when the phase has no name in the schema.
    if (enumString("BgTaskInternalStatus", taskData.mInternalStatus, internal))
        result.setAttribute("internalStatus", DataSet(internal.c_str()));
    // Bytes per second to kilobits per second, once the run has started.
    const bool sampled = runStartTime != 0 && rs_calendar_time() > runStartTime;
    // Dividing by 128 is the same as multiplying by 8 and dividing by 1024: 128000 bytes per
    // second give 1000. The cast drops the fraction.
    const long long in = sampled ? static_cast<long long>(speedHandler.getInAverage() / 128) : 0;
    const long long out = sampled ? static_cast<long long>(speedHandler.getOutAverage() / 128) : 0;
    result.setAttribute("syncInSpeed", DataSet(in));
    result.setAttribute("syncOutSpeed", DataSet(out));
}

// Marks the run as cancelled in the task data. If the progress callback already carries a non-zero
// status, that earlier outcome is kept.
void CloudSync::stopTask() {
    if (progressCallback && progressCallback->getSyncStatus() != 0) return;
    taskData.mSyncStatus = RS_SYNC_CANCELLED;
    taskData.mRunningStatus = TASK_STATUS_STOPPED;
    taskData.setErrString("Canceled by user");
}

// Sets back the same three fields that stopTask changes.
void CloudSync::restartTask() {
    taskData.mSyncStatus = RS_SYNC_OK;
    taskData.mRunningStatus = TASK_STATUS_RUNNING;
    taskData.setErrString("");
}
