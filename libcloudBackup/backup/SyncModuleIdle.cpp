// The module's housekeeping at the main loop's tick, the backup failed
// alert, the portal version and the resets the tasks ask for.
#include "libcloudBackup/backup/SyncModule.h"

#include "libcloudBackup/backup/BackupQuotaTask.h"

#include "common/Dlog.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backup/InteractiveStatus.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libmodules/LogFuncs_sync.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr long long kDay = 86400;
constexpr int kDefaultFailDays = 6;

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }
DataSet member(const DataSet& object, const char* name) { return SyncModule::memberOf(object, name); }

void traceBackup(const char* text) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "%s\n", text);
}

}  // namespace

// Each tick passes through gates in order: no services configuration, a module not set up or
// disabled, or missing settings end it before any quota, link or alert work.
void SyncModule::IdleHandler() {
    if (isNull(readOrNull("/config/services/"))) return;
    // A configuring status with no interactive session behind it would otherwise stay for good. It
    // falls back to OK here, ahead of the status check below, so the same tick goes on with the
    // remaining work.
    if (mBackupConfStatus == kConfConfiguring &&
        (mInteractiveStatus == nullptr || !mInteractiveStatus->isInTheMiddleConfiguring())) {
        mBackupConfStatus = kConfOK;
        setSyncManagerTask();
    }
    if (mBackupConfStatus == kConfNotInitialized || mBackupConfStatus == kConfDisabled) return;
    const DataSet settings = readOrNull(mBackupSettingsPath);
    if (isNull(settings)) return;

    if (mQuotaRequested && !mQuotaTask->isRunning()) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Start calculating quota\n");
        // The thread marks itself running first thing; until then the tick
        // must not start a second one.
        mQuotaTask->setRunning(true);
        // The request is dropped only once the thread exists. If the start fails, the running mark
        // is taken back and the request stays, so the next tick tries again.
        if (BeginThread(&SyncModule::threadCalcBackupQuota, this, 1) != ThreadId{}) {
            mQuotaRequested = false;
        } else {
            mQuotaTask->setRunning(false);
            DlogFunc(DLOG_ERROR, "Failed to create backup calc quota thread\n");
        }
    }

    if (mBackupConnector && mBackupConnector->getState() == eKolpConnected) {
        bool idle;
        {
            // The lock covers only the reading and, later, the clearing of the mark. The
            // disconnect runs between the two without it, so other users of the lock need not wait
            // for the link to close.
            std::lock_guard<std::recursive_mutex> lock(mRunningLock);
            idle = mIdleDisconnect;
        }
        if (idle) {
            try {
                mBackupConnector->disconnect(nullptr, static_cast<eKolpPermanentType>(0));
            } catch (...) {
                // The mark goes all the same: the next run opens the link anew.
                DlogFunc(DLOG_WARNING, "Idle disconnect of the backup link failed\n");
            }
            std::lock_guard<std::recursive_mutex> lock(mRunningLock);
            mIdleDisconnect = false;
        }
    }
    checkBackupFailedAlert(settings);
}

void SyncModule::checkBackupFailedAlert(DataSet settings) {
    const DataSet alerts = readOrNull("/config/logging/alert/specificAlerts");
    const DataSet daysSetting = member(alerts, "BackupFailDays");
    // The default applies only when the setting is absent; a configured number replaces it.
    const long long failDays = isNull(daysSetting) ? kDefaultFailDays : daysSetting.intValue(0LL);
    const DataSet alertSetting = member(alerts, "BackupFailAlert");
    if (isNull(alertSetting) || !alertSetting.boolValue(false)) return;
    if (member(settings, "isDisabled").boolValue(false)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        if (!member(settings, "sendAlertOnRunning").boolValue(false) && isBackupRunning()) return;
    }
    // Zero means no settings were applied yet, and the subtraction below would then count the days
    // from boot.
    if (mConfigAppliedUptime == 0) return;
    // The portal's word that the service is off counts only while the link is up; with the link
    // down the alert stays possible.
    if (portalLinkUp() && mManagementModule && !mManagementModule->isBackupServiceEnabled()) return;

    const unsigned long long uptime = rs_uptime();
    // Counted on uptime, so setting the clock does not shift it. The division drops part days: 6
    // days and 23 hours give 6.
    const long long daysConfigured = static_cast<long long>(uptime - mConfigAppliedUptime) / kDay;
    if (daysConfigured < failDays) return;

    // Zero stands for no known success. The age computed from it is then far over the limit, so
    // the days since the settings were applied decide alone.
    long long lastSuccess = 0;
    std::string error = "Unknown error";
    {
        // Both values are copied out under the history lock, which is released before the alert is
        // logged.
        std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
        const DataSet when = member(mBackupHistory, "lastSuccessfulSync");
        if (!isNull(when)) lastSuccess = tDateTime(std::string(when.value(""))).seconds();
        const DataSet lastError = member(member(mBackupHistory, "syncLastStatus"), "lastSyncResult");
        if (!isNull(lastError)) error = lastError.value("");
    }
    const long long now = rs_calendar_time();
    // The limit itself is not yet too old: with 6 days, an age of 601200 seconds gives 6 and stays
    // quiet, while 604800 gives 7 and alerts. The second test keeps alerts at least a day apart.
    if ((now - lastSuccess) / kDay <= failDays || now - mLastAlertTime < kDay) return;

    traceBackup("Send 'backup failed' alert");
    // Without a known success the entry names the time the settings were
    // applied, the start of the days counted.
    const long long shown =
        lastSuccess != 0 ? lastSuccess : now - static_cast<long long>(uptime - mConfigAppliedUptime);
    LogCloudBackupFailed(tDateTime(static_cast<long>(shown)), error, "");
    mLastAlertTime = now;
}

// All three numbers are needed: "7.2" fails and leaves packed at 0, which isPortalVersionBefore
// takes as an unknown portal.
bool SyncModule::setPortalVersion(const std::string& version, unsigned& packed) {
    packed = 0;
    int parts[3] = {0, 0, 0};
    if (std::sscanf(version.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]) != 3) return false;
    // Saturating fields of 10, 10 and 12 bits keep the order of real
    // versions: a patch of 300 stays above 65 instead of wrapping.
    const int limits[3] = {1023, 1023, 4095};
    for (int i = 0; i < 3; ++i) parts[i] = std::clamp(parts[i], 0, limits[i]);
    // The major number sits highest, so a plain unsigned comparison orders versions: 7.2.300 gives
    // 29360128 + 8192 + 300 = 29368620.
    packed = (static_cast<unsigned>(parts[0]) << 22) | (static_cast<unsigned>(parts[1]) << 12) |
             static_cast<unsigned>(parts[2]);
    return true;
}

// An unknown portal counts as older than any version asked about, while an unreadable version
// gives false against a known portal.
bool SyncModule::isPortalVersionBefore(const std::string& version, unsigned portalPacked) {
    if (portalPacked == 0) return true;
    unsigned packed = 0;
    return setPortalVersion(version, packed) && portalPacked < packed;
}

void SyncModule::resetCloudSync() {
    if (mCloudSync) mCloudSync->resetCloudSyncDB();
}

void SyncModule::resetRestoreHistory() {
    std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
    // An empty object replaces the old one, as in setDefaultHistory; the backup history under the
    // same lock is left alone.
    mRestoreHistory = DataSet(DataSet::OBJ, "BackupHistory");
}
