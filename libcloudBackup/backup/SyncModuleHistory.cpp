#include "libcloudBackup/backup/SyncModule.h"

#include "common/tBaseTimeDate.h"
#include "db/Schema.h"

#include <ctime>

namespace {

const char* const kNoLinkResult = "Not connected to portal";

// A date-time member in seconds; 0 when absent, null or unreadable.
time_t endedAt(const DataSet& record, const char* field) {
    const DataSet member = SyncModule::memberOf(record, field);
    if (member == DataSet::NullDataSet || !member.isType(DataSet::VAL)) return 0;
    const tDateTime when{std::string(member.value(""))};
    return when.isValid() ? when.seconds() : 0;
}

// The portal may answer an attach after a run whose end it never heard of
// (a lost link): the newer end of the two is the one the user must see.
void keepNewerOwnEnds(DataSet& history, const DataSet& own) {
    if (!history.isType(DataSet::OBJ)) return;
    if (endedAt(SyncModule::memberOf(own, "syncLastStatus"), "lastEndedSync") >
        endedAt(SyncModule::memberOf(history, "syncLastStatus"), "lastEndedSync"))
        history.setAttribute("syncLastStatus", own.get("syncLastStatus").clone());
    if (endedAt(own, "lastSuccessfulSync") > endedAt(history, "lastSuccessfulSync"))
        history.setAttribute("lastSuccessfulSync", own.get("lastSuccessfulSync").clone());
}

}  // namespace

void SyncModule::setDefaultHistory() {
    mBackupHistory = DataSet(DataSet::OBJ, "BackupHistory");
    DataSet last(DataSet::OBJ, "SyncLastStatus");
    last.setAttribute("lastSyncResult", DataSet(kNoLinkResult));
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
    const DataSet own = mBackupHistory;
    mBackupHistory = history;
    if (history == DataSet::NullDataSet) return;
    if (history.isExist("syncLastStatus")) {
        tzset();
        const long long offset = -static_cast<long long>(timezone);
        DataSet last = history.get("syncLastStatus");
        if (last != DataSet::NullDataSet) {
            changeGMTtoLocalTime(last, "lastStartedSync", offset);
            changeGMTtoLocalTime(last, "lastEndedSync", offset);
        }
        changeGMTtoLocalTime(history, "lastSuccessfulSync", offset);
    }
    keepNewerOwnEnds(history, own);
}

DataSet SyncModule::publishedBackupHistory(bool linkUp) const {
    DataSet copy = mBackupHistory.clone();
    if (!linkUp) return copy;
    // Only an attach or a run replaces the first history's text, and a
    // device without a backup folder has neither: up, the link would be
    // denied by it.
    DataSet last = memberOf(copy, "syncLastStatus");
    if (last == DataSet::NullDataSet || !last.isType(DataSet::OBJ)) return copy;
    if (memberOf(last, "lastEndedSync") != DataSet::NullDataSet) return copy;
    const DataSet result = memberOf(last, "lastSyncResult");
    if (result != DataSet::NullDataSet && std::string(result.value("")) == kNoLinkResult) {
        // Its failure code goes with it: a code without its text reads as a refusal.
        last.setAttribute("lastSyncResult", DataSet(""));
        if (last.isExist("lastSyncRC")) last.remove("lastSyncRC");
    }
    return copy;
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
