// The module's answers under "/proc/backup": service state, histories,
// progress of the running tasks, quota figures and a few device facts.
#include "libcloudBackup/backup/SyncModule.h"

#include "libcloudBackup/backup/BackupQuotaTask.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "fileSync/CloudFolder.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/portal/ManagementModule.h"

#include <cstring>

namespace {

// A restore or seeding history older than this leaves the status document.
constexpr long long kRecentHistorySeconds = 43200;

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }
DataSet member(const DataSet& object, const char* name) { return SyncModule::memberOf(object, name); }

// A history shown only while its run ended within the last 12 hours.
bool recent(const DataSet& history) {
    // The inner lookup goes unchecked into the outer one, so this relies on memberOf accepting a
    // null set; a history without an end time counts as not recent.
    const DataSet ended = member(member(history, "syncLastStatus"), "lastEndedSync");
    if (isNull(ended)) return false;
    const long long endedAt = tDateTime(std::string(ended.value(""))).seconds();
    // The limit itself still passes: a run that ended 43200 seconds ago is shown, one that ended
    // 43201 seconds ago is not. An end time ahead of the device clock gives a negative age and
    // passes too.
    return rs_calendar_time() - endedAt <= kRecentHistorySeconds;
}

bool isRunningProgress(const DataSet& progress) {
    return std::string(member(progress, "status").value("")) == "running";
}

}  // namespace

// Turns a failed database read into a null set, so one missing path leaves a member out of an
// answer instead of ending the whole answer. Exceptions other than DBException still reach the
// caller.
DataSet SyncModule::readOrNull(const std::string& path) {
    try {
        return mDB->get(path, nullptr, false, false);
    } catch (const DBException&) {
        return DataSet::NullDataSet;
    }
}

DataSet SyncModule::supply(const std::string& path) {
    // The proc engine hands over the full path read; a member below one of
    // the answers is taken out of that answer.
    static const char* const kNodes[] = {"/proc/backup/backupStatus/portalQuotaData", "/proc/backup/status",
                                         "/proc/backup/quotaData",   "/proc/backup/backupStatus",
                                         "/proc/backup/history",     "/proc/backup/scheduleTopic"};
    // A read of the root collects the nodes into one object; a node whose answer is null is left
    // out rather than stored as null.
    if (path == kProcPath) {
        DataSet all(DataSet::OBJ, "ProcBackup");
        for (const char* node : kNodes) {
            const std::string name = std::string(node).substr(std::strlen(kProcPath) + 1);
            // A name that still holds a slash, "backupStatus/portalQuotaData", lies inside another
            // node's answer and must not become a member of the root.
            if (name.find('/') != std::string::npos) continue;
            const DataSet answer = supplyNode(node);
            if (!isNull(answer)) all.setAttribute(name.c_str(), answer);
        }
        return all;
    }
    // The first matching node wins, so the longer portalQuotaData path has to stand before
    // backupStatus in the list; the other way round, reading it would build the whole status
    // document first.
    for (const char* node : kNodes) {
        const size_t length = std::strlen(node);
        if (path.compare(0, length, node) != 0) continue;
        if (path.size() == length) return supplyNode(node);
        // The prefix must end at a path separator: "/proc/backup/status/desc" belongs to the
        // status node, while "/proc/backup/statusX" does not. The index is in range because the
        // path is longer than the node here.
        if (path[length] != '/') continue;
        const DataSet answer = supplyNode(node);
        return isNull(answer) ? answer : answer.getPathNoThrow(path.substr(length + 1));
    }
    DlogFunc(DLOG_ERROR, "SyncModule::supply was called with unknown path: %s\n", path.c_str());
    return DataSet::NullDataSet;
}

// Maps one exact node path to its answer. The schedule topic is what remains after the
// comparisons, so a new node needs its own branch as well as an entry in the list that supply
// walks.
DataSet SyncModule::supplyNode(const std::string& path) {
    if (path == "/proc/backup/status") return getServiceStatus();
    if (path == "/proc/backup/quotaData") return getQuotaData(true);
    if (path == "/proc/backup/backupStatus/portalQuotaData") return getPortalQuotaData();
    if (path == "/proc/backup/backupStatus") return getStatusDocument();
    if (path == "/proc/backup/history") {
        const DataSet calculated = member(readOrNull("/status/services/sla"), "calculatedQuota");
        // The link state and the quota are fetched before the history mutex is taken, which keeps
        // the database read out of the locked section.
        const bool linkUp = portalLinkUp();
        std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
        if (!isNull(calculated) && !isNull(mBackupHistory)) {
            if (isNull(member(mBackupHistory, "portalQuotaData")))
                mBackupHistory.setAttribute("portalQuotaData", DataSet(DataSet::OBJ, "PortalQuotaData"));
            // The figure is written into the kept history itself, not into a copy, so
            // getPortalQuotaData can find it there later even when the services record no longer
            // gives one.
            mBackupHistory.get("portalQuotaData").setAttribute("accountQuota", DataSet(calculated.intValue(0LL)));
        }
        return publishedBackupHistory(linkUp);
    }
    const DataSet topic = member(readOrNull(mBackupSettingsPath), "scheduleTopic");
    return isNull(topic) ? DataSet::NullDataSet : topic.clone();
}

// Builds the full document from independent pieces. A piece that has no data is mostly left out,
// so readers must expect members such as backupProgress or nextStartTime to be absent.
DataSet SyncModule::getStatusDocument() {
    DataSet status(DataSet::OBJ, mStatusClassName.c_str());
    status.setAttribute("serviceStatus", getServiceStatus());
    const bool linkUp = portalLinkUp();
    {
        // The lock covers the history members only and must be released before getPortalQuotaData
        // is called below: that method locks the same mutex, and a std::mutex cannot be taken
        // twice by one thread.
        std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
        status.setAttribute("backupHistory", publishedBackupHistory(linkUp));
        if (recent(mRestoreHistory)) status.setAttribute("restoreHistory", mRestoreHistory.clone());
        if (recent(mSeedingHistory)) status.setAttribute("seedingHistory", mSeedingHistory.clone());
    }

    DataSet backupProgress, scheduledNext;
    getSyncTaskProgress(backupProgress, scheduledNext, "/status/sync/backupTaskId", true);
    DataSet dedicatedProgress, dedicatedNext;
    getSyncTaskProgress(dedicatedProgress, dedicatedNext, "/status/sync/dedicatedBackupTaskId", true);
    // The ordinary and the dedicated backup share one member. The dedicated task replaces the
    // ordinary one only when it alone is running; if both run, or neither does, the ordinary
    // task's progress stays.
    if (isRunningProgress(dedicatedProgress) && !isRunningProgress(backupProgress))
        backupProgress = dedicatedProgress;
    if (!isNull(backupProgress)) status.setAttribute("backupProgress", backupProgress);

    // Picks the earlier of the two start times, compared as seconds. With 02:00 for the ordinary
    // task and 01:00 for the dedicated one on the same day, 01:00 is published; on a tie the
    // ordinary one stays.
    DataSet next = scheduledNext;
    if (isNull(next)) {
        next = dedicatedNext;
    } else if (!isNull(dedicatedNext) && tDateTime(std::string(dedicatedNext.value(""))).seconds() <
                                             tDateTime(std::string(scheduledNext.value(""))).seconds()) {
        next = dedicatedNext;
    }
    if (!isNull(next)) status.setAttribute("nextStartTime", next);

    DataSet restoreProgress, unused;
    getSyncTaskProgress(restoreProgress, unused, "/status/sync/restoreTaskId", false);
    DataSet dedicatedRestore;
    getSyncTaskProgress(dedicatedRestore, unused, "/status/sync/dedicatedRestoreTaskId", false);
    // Unlike the backup case above, a running dedicated restore takes precedence even when the
    // ordinary restore is running as well.
    if (isRunningProgress(dedicatedRestore)) restoreProgress = dedicatedRestore;
    if (!isNull(restoreProgress)) status.setAttribute("restoreProgress", restoreProgress);

    DataSet seedingProgress;
    getSyncTaskProgress(seedingProgress, unused, "/status/sync/seedingTaskId", false);
    if (!isNull(seedingProgress)) status.setAttribute("seedingProgress", seedingProgress);

    status.setAttribute("portalQuotaData", getPortalQuotaData());
    status.setAttribute("seedingEnabled",
                        DataSet(mManagementModule != nullptr && mManagementModule->isServiceEnabled("Seeding")));
    const DataSet disabled = member(readOrNull(mBackupSettingsPath), "isDisabled");
    if (!isNull(disabled)) status.setAttribute("isDisabled", disabled.clone());
    if (mManagementModule && mManagementModule->getSession()) {
        // The time comes from a command run in the management session. If that throws, the error
        // is logged and the document goes out without deviceTime.
        try {
            const DataSet time = mManagementModule->getSession()->execute(
                "/status/device", NASSession::generateCmdDS("gettime", DataSet(), 1));
            if (!isNull(time)) status.setAttribute("deviceTime", time);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "gettime failed: %s\n", e.what());
        }
    }
    // Both averages are read only from an initialized folder; until then they are published as 0,
    // so 0 here means unknown rather than measured.
    const bool folderSetUp = mBackupFolder && mBackupFolder->isInitialized();
    status.setAttribute("averageBlockSizeKb", DataSet(folderSetUp ? mBackupFolder->getAverageBlockSizeKb() : 0));
    status.setAttribute("averageMapFileSizeKb",
                        DataSet(folderSetUp ? mBackupFolder->getAverageMapFileSizeKb() : 0));
    return status;
}

// Gives the readable text for a configuration status. A code without a case of its own reads "OK",
// so a newly added state stays invisible to users until it gets a case here.
const char* SyncModule::confStatusDescription(int status) {
    switch (status) {
        case 0: return "Backup module is not initialized";
        case 1: return "Configuring";
        case 2: return "Attaching";
        case 3: return "OK";
        case 4: return "No backup folder exists for this device";
        case 5: return "Permission denied";
        case 6: return "Internal server error";
        case 7: return "Cloud backup is disabled";
        case 9: return "Clocks are out of sync";
        case 10: return "Cloud backup is getting folders list";
        default: return "OK";
    }
}

DataSet SyncModule::getServiceStatus() {
    // Held for the whole answer so that the description, the id and the passphrase policy describe
    // the same connection state.
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    DataSet status(DataSet::OBJ, "BackupConfStatus");
    status.setAttribute("desc", DataSet(confStatusDescription(mBackupConfStatus)));
    std::string id;
    // A value the enumeration does not know leaves the id out; the description is still set.
    if (enumString("BackupConfStatusID", mBackupConfStatus, id)) status.setAttribute("id", DataSet(id.c_str()));
    std::string policy;
    // The policy is published only while no folder exists for the device. The status test comes
    // first, so the enumeration is not consulted in other states.
    if (mBackupConfStatus == kConfNoFolder &&
        enumString("BackupPassphraseProtectionPolicy", mPassphrasePolicy, policy))
        status.setAttribute("backupPassphraseProtectionPolicy", DataSet(policy.c_str()));
    return status;
}

// Follows two records: the path holds a task id, and the id names the task's own record. Without
// an id both outputs keep what they held, so callers pass in fresh null sets for progress.
void SyncModule::getSyncTaskProgress(DataSet& progress, DataSet& nextStartTime, const std::string& taskIdPath,
                                     bool scheduled) {
    const DataSet id = readOrNull(taskIdPath);
    if (isNull(id)) return;
    // Scheduled and one-time tasks live in separate branches: id 7 is read from
    // "/proc/schedtasks/7" or from "/proc/bgtasks/7".
    const DataSet record = readOrNull(std::string("/proc/") + (scheduled ? "schedtasks/" : "bgtasks/") +
                                      StringUtils::i642s(id.intValue(0LL)));
    const DataSet next = member(record, "nextStartTime");
    // The next start is taken before the running state is looked at, so an idle scheduled task
    // still reports when it will start although its progress comes back null.
    if (!isNull(next)) nextStartTime = next.clone();
    progress = getSyncProgress(record);
}

DataSet SyncModule::getSyncProgress(DataSet taskRecord) {
    const DataSet status = member(taskRecord, "status");
    // A record with no status, or with the status of ordinal 0, gives null, and the callers then
    // leave the progress member out.
    if (isNull(status) || enumOrdinal("TaskRunningStatus", status.value("")) == 0) return DataSet::NullDataSet;
    DataSet progress(DataSet::OBJ, "SyncProgress");
    progress.setAttribute("status", status.clone());
    const DataSet percentage = member(taskRecord, "percentage");
    if (!isNull(percentage)) progress.setAttribute("percentage", percentage.clone());
    const DataSet result = member(taskRecord, "result");
    // A task that has not produced a result yet shows the schema's default progress, so readers
    // find a progress member in either case.
    progress.setAttribute("progress", isNull(result) ? readOrNull("/defaults/SyncTaskProgress") : result.clone());
    const DataSet start = member(taskRecord, "startTime");
    if (!isNull(start)) progress.setAttribute("startTime", start.clone());
    return progress;
}

DataSet SyncModule::getQuotaData(bool startIfNeeded) {
    // Reading the quota can itself start a calculation. The figures below are whatever the task
    // holds after this call, and the status member tells how far they can be relied on.
    if (startIfNeeded && mQuotaTask->shouldCalcQuota()) runCalcQuota();
    const BackupQuotaData& figures = mQuotaTask->data();
    DataSet quota(DataSet::OBJ, "QuotaData");
    std::string status;
    if (enumString("TaskRunningStatus", figures.taskStatus, status)) quota.setAttribute("status", DataSet(status.c_str()));
    // Each counter is loaded on its own, so during a calculation the size and the number of files
    // may belong to slightly different moments.
    quota.setAttribute("filesSize", DataSet(figures.totalSize.load()));
    quota.setAttribute("filesNum", DataSet(figures.totalFiles.load()));
    return quota;
}

DataSet SyncModule::getPortalQuotaData() {
    DataSet account, othersUsage;
    {
        std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
        const DataSet quota = member(mBackupHistory, "portalQuotaData");
        // Cloned under the lock, because the values are used after it is released and the history
        // may be changed by another thread meanwhile.
        account = member(quota, "accountQuota").clone();
        othersUsage = member(quota, "currentOthersUsage").clone();
    }
    const DataSet calculated = member(readOrNull("/status/services/sla"), "calculatedQuota");
    // The quota from the services record takes precedence over the one in the history: with 100 in
    // the history and 250 calculated, 250 is published. Missing figures are omitted below, not
    // given as 0.
    if (!isNull(calculated)) account = calculated;
    DataSet answer(DataSet::OBJ, "PortalQuotaData");
    if (!isNull(account)) answer.setAttribute("accountQuota", DataSet(account.intValue(0LL)));
    if (!isNull(othersUsage)) answer.setAttribute("currentOthersUsage", DataSet(othersUsage.intValue(0LL)));
    return answer;
}
