/*
 * Registers the commands of one class and a listener on the server type, and lets that type choose
 * where the rule tree lives. apply() turns the stored type into a mode and a set of paths; these
 * are the shared state, written only there and read by the other methods. execute() refuses every
 * request until the paths are set, then hands it to mRulesDB.
 */
#include "agent/localBackup/LocalBackupSettings.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libcloudBackup/portal/SLAManager.h"

const char* const LocalBackupSettings::kServerTypePath = "/config/agent/serverType";

namespace {

// Constructor and destructor both walk this table, so registrations and removals stay paired. A
// new entry also needs a branch in execute(), which returns the null set for a name it does not
// know.
const char* const kMethods[] = {"add", "exclude", "getFileStatus", "getBackupNasParams"};

DataSet answer(const char* status, const char* alert) {
    DataSet out(DataSet::OBJ);
    out.setAttribute("status", DataSet(status));
    out.setAttribute("alert", DataSet(alert));
    return out;
}

}  // namespace

// mRulesDB receives this object while it is still being built; that works because its constructor
// only stores the reference.
LocalBackupSettings::LocalBackupSettings(DB* db, SLAManager* slaManager)
    : mDB(db), mRulesDB(std::make_unique<LocalBackupRulesDB>(*this)), mSlaManager(slaManager) {
    for (const char* method : kMethods) {
        // Any name other than these two is registered as public, so a new command that alters
        // rules has to be added to this test.
        bool change = std::string(method) == "add" || std::string(method) == "exclude";
        mDB->registerCommandListener("LocalBackupPolicy", method, this, change ? CMD_PERM_CHANGE : CMD_PERM_PUBLIC,
                                     "");
    }
    mDB->registerListener(kServerTypePath, *this, false);
}

LocalBackupSettings::~LocalBackupSettings() {
    mDB->unregisterListener(kServerTypePath, *this, false);
    for (const char* method : kMethods) mDB->unregisterCommandListener("LocalBackupPolicy", method, "");
}

void LocalBackupSettings::apply(DB* db, DBTransaction* tx, const std::string& path, DataSet) {
    if (path != kServerTypePath) return;
    std::string type;
    try {
        DataSet serverType = db->get(kServerTypePath, tx, false, false);
        if (serverType != DataSet::NullDataSet && serverType.isExist("serverType")) {
            DataSet value = serverType.get("serverType");
            if (value != DataSet::NullDataSet) type = value.value("");
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "localBackupSettings: no server type: %s", e.what());
    }
    if (type == enumString("ServerType", 1)) {
        mServerMode = 2;
        mRulesRootPath = "/config/cloudbackup/backupPolicy";
        mRulesTreePath = "/includeSets/All File Types/directoryTree";
        // Emptied because an earlier server type may have filled it.
        mRemoteSettingsPath.clear();
        return;
    }
    // A type that matches neither ordinal gives mode 0: the paths are still set, so execute()
    // accepts commands, but hasBackupService() returns false.
    mServerMode = type == enumString("ServerType", 0) ? 1 : 0;
    mRulesRootPath = "/config/backup/local";
    mRulesTreePath = "/includeSets/Folders/directoryTree";
    mRemoteSettingsPath = "/config/backup/remote";
}

DataSet LocalBackupSettings::execute(const std::string&, const std::string& methodName, const std::string&,
                                     DataSet* request, NASSession* session) {
    if (mRulesRootPath.empty() || mRulesTreePath.empty()) return answer("FAIL", "The backup server is unknown");
    DataSet params = request ? *request : DataSet(DataSet::OBJ);
    if (methodName == "add" || methodName == "exclude") {
        DataSet result = mRulesDB->UpdateRulesDB(methodName, params);
        // Runs whatever status the change returned; only an exception from UpdateRulesDB skips it.
        mRulesDB->OptimizeDB();
        return result;
    }
    if (methodName == "getFileStatus") return mRulesDB->GetFileStatus(params);
    if (methodName == "getBackupNasParams")
        return mRulesDB->GetBackupServerParmas(session && session->getPermission() == 0);
    return DataSet::NullDataSet;
}

DataSet LocalBackupSettings::getRulesRoot() {
    try {
        return mDB->get(mRulesRootPath + mRulesTreePath, nullptr, true, false);
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "localBackupSettings: no rules tree: %s", e.what());
        return DataSet::NullDataSet;
    }
}

bool LocalBackupSettings::hasBackupService() {
    if (mServerMode == 1) return true;
    if (mServerMode == 2) return mSlaManager && mSlaManager->isBackupServiceEnabled();
    return false;
}
