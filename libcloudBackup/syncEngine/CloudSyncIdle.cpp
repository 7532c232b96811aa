// The engine's once-a-second decisions, its orderly stop, the management
// link going away, and switching sync off and on.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "fileSync/CloudFS.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheBase.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/CloudSyncRequestHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"
#include "libmodules/LogFuncs_common.h"
#include "libmodules/LogFuncs_sync.h"

#include <ctime>
#include <string>
#include <vector>

namespace {

const char kAlertPath[] = "/config/logging/alert/specificAlerts";
constexpr int kDefaultFailHours = 5;
constexpr unsigned kClockCheckSeconds = 61;
// The looks are a minute apart plus a second. With a steady clock and looks exactly 61 seconds
// apart, the 59th falls at 3599 seconds, too early for the hourly limit of 3601, and the 60th at
// 3660 brings the retry.
constexpr time_t kHealSeconds = 61;
constexpr time_t kHourlyRetrySeconds = 3601;
constexpr long long kDriftLimit = 3600;
constexpr time_t kAliveStartSeconds = 11;
constexpr time_t kAliveSeconds = 901;
constexpr time_t kAlertSeconds = 86400;

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

// Sets a one-time flag under /config/cloudsync back to false. A failure is logged and not passed
// on, so the rest of the idle pass still runs.
void writeBack(DB* db, const char* key) {
    if (!db->setWithTransaction(std::string("/config/cloudsync/") + key, DataSet(false)))
        DlogFunc(DLOG_ERROR, "Failed to reset /config/cloudsync/%s\n", key);
}

}  // namespace

// Runs in two guarded halves. The first finishes one-time work, restarts, pending starts and self
// verification, and a failure there stops sync. The second handles resets, clock changes, missing
// roots and the alert, and a failure there is only logged. Nothing is done while the configuration
// is missing or the mode is not 1.
void CloudSync::IdleHandler() {
    if (isNull(readConfig("/config/services")) || isNull(readConfig("/config/cloudsync"))) return;
    if (getModeFromDbXML() != 1) return;
    const bool serviceOff = managementModule && !managementModule->isSyncServiceEnabled();
    if (sessionConnected && serviceOff) return;
    try {
        // exchange reads and clears a flag in one step, so a flag set at the same moment is either
        // handled now or left for the next pass, never lost between a read and a write.
        if (repairFlagsDone.exchange(false))
            for (const char* key :
                 {"checkDuplicateFiles", "upgradeFsId", "shouldFillUploadCounters", "shouldFillDownloadCounters",
                  "setMacCloudName"})
                writeBack(db, key);
        if (indexDropDone.exchange(false)) writeBack(db, "dropIndexOnUpgrade");
        // The value in memory is cleared along with the stored one, so a later start in the same
        // process does not see the old request.
        if (fix4GbDone.exchange(false)) {
            writeBack(db, "fix4GbFilesOnUpgrade");
            fix4GbFiles = false;
        }
        if (checkPopulateDone.exchange(false)) {
            writeBack(db, "checkPopulateFolders");
            checkPopulateFolders = false;
        }
        // The request is cleared before the stop, so one that arrives during the restart is kept
        // for the next pass. While nothing runs, it simply stays set.
        if (restartSyncRequested && running) {
            restartSyncRequested = false;
            termSync("Folders list changed, sync is restarting", false);
            startCloudSync();
        }
        // A start waits until more than startDelay seconds have passed since connectTime.
        // startPending is cleared under runMutex, the lock termSync also holds.
        if (startPending && rs_calendar_time() - connectTime > startDelay) {
            {
                std::lock_guard<std::recursive_mutex> lock(*runMutex);
                startPending = false;
            }
            if (shouldTerminate)
                termSync(sessionConnected && serviceOff ? "Cloud folders service is disabled"
                                                        : "Cloud sync should terminate",
                         false);
            else
                runCloudSync();
        }
        // The state is copied and the lock released at once, so downloadTaskLock is not held while
        // a verification is started.
        bool downloading = false;
        {
            std::lock_guard<std::mutex> lock(downloadTaskLock);
            downloading = downloadTask && downloadTask->isRunning();
        }
        if (downloading && syncWhileFullScan && selfVerifyInterval > 0) {
            // startSelfScanVerification takes this mutex again, which works because it is
            // recursive. Holding it here keeps the test and the call together.
            std::lock_guard<std::recursive_mutex> lock(foldersToScanMutex);
            // Folders left from a pass that found a scan running go first.
            if (rs_calendar_time() - lastSelfVerify > selfVerifyInterval || !foldersToScan.empty())
                startSelfScanVerification();
        }
    } catch (const Exception& e) {
        termSync(e.getMessage(), false);
    }
    try {
        if (resetRequested) {
            resetCloudSyncDB();
            // Cleared only after the reset returns: if it throws, the request stays and the next
            // pass tries again.
            resetRequested = false;
            return;
        }
        if (termAndRestartRequested) {
            const std::string reason = getTermReason();
            // The stop keeps the folder objects while the request is set.
            termSync(reason, false);
            termAndRestartRequested = false;
            setTermReason("");
            // With a restart time set, the start is left to the check below, which acts once that
            // time has passed.
            if (restartTime == 0) startCloudSync();
            return;
        }
        const time_t now = rs_calendar_time();
        if (restartTime > 0 && restartTime < now) {
            restartTime = 0;
            startCloudSync();
        }
        // Checked by uptime: a wall clock set back must not hold the check off.
        const unsigned uptime = rs_uptime();
        if (uptime - lastUptime >= kClockCheckSeconds) {
            // The jump is how far the wall clock moved beyond the uptime. If the clock moved 3661
            // seconds while uptime moved 61, the jump is 3600. Set back an hour, the clock moves
            // -3539 and the jump is -3600. One second either way is taken as rounding.
            const long long jump = static_cast<long long>(now - lastClockCheck) -
                                   (static_cast<long long>(uptime) - static_cast<long long>(lastUptime));
            lastUptime = uptime;
            lastClockCheck = now;
            if (jump >= -1 && jump <= 1) {
                if (syncStatus == 5 && now - lastHourlyRetry >= kHourlyRetrySeconds) {
                    lastHourlyRetry = now;
                    startCloudSync();
                    return;
                }
            } else if (running && clockDriftKnown) {
                // Jumps add up over a run and opposite ones cancel out. A sum of exactly 3600 is
                // still accepted; a further jump of 2 makes 3602 and restarts sync.
                clockDrift += jump;
                if (clockDrift < -kDriftLimit || clockDrift > kDriftLimit) {
                    termSync("Device time changed", false);
                    startCloudSync();
                    return;
                }
            } else if (syncStatus == 5) {
                // A changed clock brings the retry at once, without waiting for the hourly one.
                startCloudSync();
                return;
            }
        }
        // A root that may be back is looked at now; a root back on a mount
        // gives no sign and waits for the minute's look.
        if (running) {
            if (now - lastHeal >= kHealSeconds || missingRoots->takeArrival()) {
                if (!shouldTerminate) sendHealFoldersStatusesRequest();
                lastHeal = now;
            }
            // The running mark is set only after 11 seconds of a run, so a run that ends right
            // away does not count as seen, and it is renewed at most every 901 seconds.
            if (running && now - runStartTime >= kAliveStartSeconds && now - lastSeenRunning >= kAliveSeconds)
                lastSeenRunning = now;
        } else if (!startPending && (now - lastHeal >= kHealSeconds || missingRoots->takeArrival())) {
            // A folder without its root is not attached; when no other one
            // is, nothing runs, and only these looks find the root back.
            lastHeal = now;
            for (const auto& entry : getFolderDataMap()) entry.second->healRootStatus();
        }
        // The list is rebuilt on each pass and handed over even when empty, so roots that are back
        // are no longer followed.
        std::vector<std::string> missing;
        for (const auto& entry : getFolderDataMap())
            if (entry.second->isRootMissing()) missing.push_back(entry.second->getRealPath());
        missingRoots->follow(std::move(missing));
        const DataSet alerts = readConfig(kAlertPath);
        const DataSet hoursField = isNull(alerts) ? alerts : alerts.getAttributeNoThrow("CloudSyncFailHours");
        const int hours = isNull(hoursField) ? kDefaultFailHours : hoursField.intValue(kDefaultFailHours);
        const bool alert = !isNull(alerts) && alerts.getBoolValueIfExist("CloudSyncFailAlert", false);
        if (alert && enabledUptime != 0) {
            const long long enabledHours = (static_cast<long long>(rs_uptime()) - enabledUptime) / 3600;
            const long long unseenHours = static_cast<long long>(now - lastSeenRunning) / 3600;
            // Whole hours are compared. With the default of 5, sync must have been enabled for at
            // least 18000 seconds, and unseen for 6 full hours, 21600 seconds, because the second
            // test is strict. After an alert, the next one waits at least 86400 seconds.
            if (enabledHours >= hours && unseenHours > hours && now - lastFailAlert >= kAlertSeconds) {
                DlogFunc(DLOG_INFO, "Send 'sync failed' alert\n");
                LogCloudSyncFailed("");
                lastFailAlert = now;
            }
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Got exception %s in cloud sync idle handler\n", e.getMessage().c_str());
    }
}

// The mutex is held through the call, so stopRequestHandler cannot take the handler away in the
// middle of it.
void CloudSync::sendHealFoldersStatusesRequest() {
    if (shouldTerminate) return;
    std::lock_guard<std::mutex> lock(requestHandlerMutex);
    if (!requestHandler) {
        DlogFunc(DLOG_INFO, "sendHealFoldersStatusesRequest called while request handler isn't active\n");
        return;
    }
    requestHandler->sendHealFoldersStatusesRequest();
}

// Walks a copy of the folder map, so no map lock is held while a status is healed. A stop is
// noticed between two folders.
void CloudSync::healFoldersStatuses(SyncCacheReader* reader) {
    for (const auto& entry : getFolderDataMap()) {
        if (shouldTerminate) break;
        entry.second->healFolderStatus(reader);
    }
    // Set again at the end, so the next minute counts from the finished healing and not from the
    // request.
    lastHeal = rs_calendar_time();
}

void CloudSync::startRequestHandler() {
    std::lock_guard<std::mutex> lock(requestHandlerMutex);
    // termSync raises shouldTerminate before it stops the handler, so the test under the mutex
    // keeps a new handler from appearing after that stop. A second call leaves the existing
    // handler in place.
    if (requestHandler || shouldTerminate || !syncCacheInfo) return;
    requestHandler = std::make_unique<CloudSyncRequestHandler>(this, syncCacheInfo.get());
}

void CloudSync::stopRequestHandler() {
    std::unique_ptr<CloudSyncRequestHandler> stopped;
    {
        std::lock_guard<std::mutex> lock(requestHandlerMutex);
        stopped = std::move(requestHandler);
    }
    // Waits for a running healing, which never takes the mutex.
    stopped.reset();
}

// The pointer is not owned by the caller and is valid only until stopRequestHandler runs.
CloudSyncRequestHandler* CloudSync::getRequestHandler() {
    std::lock_guard<std::mutex> lock(requestHandlerMutex);
    return requestHandler.get();
}

// Stops a run in a fixed order: raise the flag, make the tasks give up, wake and join the threads,
// delete the tasks, and only then drop the folders. Threads use the tasks and folders until they
// are joined, so moving a deletion forward would leave them with dead objects. It holds runMutex
// from start to end.
void CloudSync::termSync(const std::string& reason, bool plainStop) {
    std::lock_guard<std::recursive_mutex> lock(*runMutex);
    DlogFunc(DLOG_INFO, "Term cloud sync\n");
    if (!reason.empty()) DlogFunc(DLOG_INFO, "Sync Terminated : %s\n", reason.c_str());
    {
        std::lock_guard<std::mutex> status(statusMutex);
        syncError = reason;
    }
    shouldTerminate = true;
    // From here on IdleHandler adds no clock jumps to the drift of the ended run.
    clockDriftKnown = false;
    speedHandler.stop();
    // The preparation thread may still be making the tasks: until it is
    // joined they are reached only through their locks. Only this thread
    // deletes them.
    // Long downloads give up now; the task itself ends after the workers.
    if (CloudSyncDownloadTask* task = currentDownloadTask()) task->shouldStop();
    // Only a run's workers have statements to cut short; without a run the
    // listener's own queued cache writes must go through.
    if (running) {
        if (syncCacheInfo) syncCacheInfo->setShouldClose(true);
        if (CloudSyncUploadTask* task = currentUploadTask()) task->shouldStop();
        interruptCloudSyncDB();
    }
    // No reason: the connector reports idle and schedules no retry.
    if (syncConnector) syncConnector->disconnect(nullptr, eKolpTransient);
    if (CloudSyncUploadTask* task = currentUploadTask()) task->term();
    stopTask();
    {
        // Notifying under the mutex means that a thread which has tested its condition but is not
        // yet waiting cannot miss the wake-up.
        std::lock_guard<std::mutex> wake(syncRequestMutex);
        syncRequestCondition.notify_all();
    }
    // An on-demand caller holds the removal lock while it waits for its
    // download: ending the running downloads first lets it return.
    if (CloudSyncDownloadTask* task = currentDownloadTask()) task->getConcurrentDownloadManager().stop();
    removeLock.close();
    // Has to come before the wait below, since the scan worker may be blocked on its empty queue.
    stopScanOnChange();
    waitForThreads();
    stopCloudSyncSendToPortalThreads();
    if (downloadTask) {
        downloadTask->term("Cloud Sync disabled");
        joinGetFromPortalThread();
        // IdleHandler reads downloadTask under this lock, so the pointer is cleared under it,
        // after the task's thread has been joined.
        std::lock_guard<std::mutex> taskLock(downloadTaskLock);
        downloadTask.reset();
    }
    uploadTask.reset();
    // Opened again only when both tasks are gone, so that the lock can be used in the next run.
    removeLock.open();
    if (cloudFS) cloudFS->unsetSyncDispatcher();
    if (plainStop)
        setSyncError(reason, 0);
    else
        setSyncError(reason);
    stopRequestHandler();
    std::vector<std::shared_ptr<FolderData>> stopped;
    {
        std::lock_guard<std::recursive_mutex> folders(*folderMapMutex);
        // The folders are collected under the lock, while their listeners are stopped after it is
        // released. The listeners stop even when a pending restart keeps the objects.
        for (const auto& entry : folderDataMap) stopped.push_back(entry.second);
        // A pending restart keeps the folders.
        if (!termAndRestartRequested) {
            folderDataMap.clear();
            newFolders.clear();
            folderNames.clear();
        }
    }
    stopListenersOf(stopped);
    stopFileSystemMonitor();
    finishCloudSyncTask(TASK_STATUS_STOPPED);
    running = false;
    dbFixFinished = false;
    DlogFunc(DLOG_INFO, "Term cloud sync finished\n");
}

// Task id 0 means that no background task is open. The id is set to 0 after ending the task, so a
// second call does not end it twice and only drops the progress callback.
void CloudSync::finishCloudSyncTask(E_TaskRunningStatus status) {
    const int id = taskData.mTaskId;
    if (id != 0) {
        DataSet result(DataSet::OBJ, "SyncTaskProgress");
        setResult(result);
        BgTaskMgr::instance()->endBgTask(id, status, "Cloud Sync completed", result, false);
        DlogFunc(DLOG_INFO, "Finish cloud sync... task id = %d, rc = %d\n", id, status);
        taskData.mTaskId = 0;
        taskData.mRunningStatus = status;
    }
    progressCallback.reset();
}

void CloudSync::interruptCloudSyncDB() { SyncCacheBase::interruptAll(); }

void CloudSync::disconnected() {
    // Cleared before the stop, so code that runs during it already sees the session as gone.
    sessionConnected = false;
    termSync("Disconnected from portal", false);
    if (isNull(readConfig("/config/services/"))) closeCloudSyncDataBase();
}

// Returns false only if syncStatus is already 0. A failure to store the mode is logged, and sync
// is still suspended for now.
bool CloudSync::suspendSync(const std::string& reason) {
    if (syncStatus == 0) return false;
    if (!db->setWithTransaction("/config/cloudsync/mode", DataSet("disabled")))
        DlogFunc(DLOG_ERROR, "suspendSync: failed storing the mode\n");
    // The mode's listener may have switched sync off already.
    suspendSyncImpl(reason);
    return true;
}

// Only stores the mode and does not start sync itself. False means that sync is already running.
bool CloudSync::unsuspendSync() {
    if (running) return false;
    if (!db->setWithTransaction("/config/cloudsync/mode", DataSet("enabled")))
        DlogFunc(DLOG_ERROR, "unsuspendSync: failed storing the mode\n");
    return true;
}

// Empties the folders list and sets the home folder flag before the database is reset. Each step
// is tried even if the one before it failed to store its value.
void CloudSync::resetCloudSyncSettings() {
    if (!db->setWithTransaction("/config/cloudsync/multiFoldersListTopic/foldersList",
                                DataSet(DataSet::LIST, nullptr, nullptr, true)))
        DlogFunc(DLOG_ERROR, "resetCloudSyncSettings: failed emptying the folders list\n");
    if (!db->setWithTransaction("/config/cloudsync/syncHomeFolder", DataSet(true)))
        DlogFunc(DLOG_ERROR, "resetCloudSyncSettings: failed setting the home folder flag\n");
    resetCloudSyncDB();
}

// Starts a verifying scan of the folders in foldersToScan, filling that list first if it is empty.
// If another scan is running, the list is left as it is and IdleHandler calls again on a later
// pass, because it also looks for a list that is not empty.
void CloudSync::startSelfScanVerification() {
    std::map<long long, std::shared_ptr<FolderData>> toScan;
    const bool scanIdle = getScanKind() == 0;
    {
        std::lock_guard<std::recursive_mutex> lock(foldersToScanMutex);
        if (foldersToScan.empty()) fillFoldersToSelfScanVerification();
        if (shouldTerminate) return;
        // Set even when no scan can start now; the folders left in the list bring the next try,
        // not the interval.
        lastSelfVerify = rs_calendar_time();
        if (scanIdle) {
            for (auto it = foldersToScan.begin(); it != foldersToScan.end() && !shouldTerminate;) {
                std::shared_ptr<FolderData> folder = getFolderData(*it);
                // Folders that are gone or have no change listener are taken off the list, so they
                // cannot keep it from becoming empty and cause a new try on each pass.
                if (folder && folder->getFileChangeListener()) {
                    toScan[*it] = folder;
                    ++it;
                } else {
                    it = foldersToScan.erase(it);
                }
            }
        }
    }
    if (toScan.empty()) return;
    std::lock_guard<std::recursive_mutex> kind(scanKindMutex);
    // scanKind is tested again because a scan may have started since the first look. The mutex
    // stays held over the start, so the test and the start count as one step.
    if (scanKind != 0) return;
    startFullScanThread(toScan, 2);
    LogStartSelfScanVerification("");
}
