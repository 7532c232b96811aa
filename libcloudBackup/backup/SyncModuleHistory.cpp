#include "libcloudBackup/backup/SyncModule.h"

#include "common/tBaseTimeDate.h"
#include "db/Schema.h"

#include <ctime>

void SyncModule::setDefaultHistory() {
    mBackupHistory = DataSet(DataSet::OBJ, "BackupHistory");
    DataSet last(DataSet::OBJ, "SyncLastStatus");
    last.setAttribute("lastSyncResult", DataSet("Not connected to portal"));
    last.setAttribute("lastSyncRC", DataSet(enumString("GenericRC", 1).c_str()));
    mBackupHistory.setAttribute("syncLastStatus", last);
    mBackupHistory.setAttribute("totalFiles", DataSet(0));
    mBackupHistory.setAttribute("totalSize", DataSet(0LL));
    DataSet quota(DataSet::OBJ, "PortalQuotaData");
    quota.setAttribute("accountQuota", DataSet(0LL));
    quota.setAttribute("currentOthersUsage", DataSet(0LL));
    mBackupHistory.setAttribute("portalQuotaData", quota);
    mRestoreHistory = DataSet(DataSet::OBJ, "BackupHistory");
    mSeedingHistory = DataSet(DataSet::OBJ, "BackupHistory");
}

void SyncModule::setBackupHistory(DataSet& history) {
    mBackupHistory = history;
    if (history == DataSet::NullDataSet || !history.isExist("syncLastStatus")) return;
    tzset();
    const long long offset = -static_cast<long long>(timezone);
    DataSet last = history.get("syncLastStatus");
    if (last != DataSet::NullDataSet) {
        changeGMTtoLocalTime(last, "lastStartedSync", offset);
        changeGMTtoLocalTime(last, "lastEndedSync", offset);
    }
    changeGMTtoLocalTime(history, "lastSuccessfulSync", offset);
}

void SyncModule::changeGMTtoLocalTime(DataSet& record, const std::string& field, long long offset) {
    if (!record.isExist(field.c_str())) return;
    DataSet member = record.get(field);
    if (member == DataSet::NullDataSet) return;
    time_t t = tDateTime(std::string(member.value())).seconds();
    tm local{};
    localtime_r(&t, &local);
    t += static_cast<time_t>(local.tm_isdst > 0 ? offset + 3600 : offset);
    record.setAttribute(field.c_str(), DataSet(tDateTime(static_cast<long>(t)).strVal(true).c_str()));
}
