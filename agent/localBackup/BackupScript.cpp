/*
 * Offers the pre-backup and post-backup scripts to the storage preparation as an application: each
 * backup gets a fresh BackupScriptInstance that does the running, while restores and listings get
 * a NonVSSDummyInstance. The object keeps the folders and the time limit, which apply refreshes
 * from the settings and startBackup passes by value to the new instance, so a changed limit
 * reaches later runs only.
 */
#include "agent/localBackup/BackupScript.h"

#include "agent/ScriptHandle.h"
#include "agent/localBackup/BackupScriptInstance.h"
#include "agent/localBackup/NonVSSDummyInstance.h"
#include "db/DB.h"

const char* const BackupScript::kSettingsPath = "/config/backupStorage/scriptSettings";

namespace {

std::string withoutTrailingSlash(std::string folder) {
    // Strips a single slash, so that "/" can be put before a file name later: "/a/" becomes "/a",
    // and "/" becomes empty.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

BackupScript::BackupScript(DB* db, const std::string& scriptsFolder, const std::string& logFolder,
                           const std::string& extra)
    : mDB(db),
      mScriptsFolder(withoutTrailingSlash(scriptsFolder)),
      mLogFolder(withoutTrailingSlash(logFolder)),
      mExtra(extra) {
    if (!mDB) return;
    ScriptHandle::instance()->init(mDB, mLogFolder);
    mDB->registerListener(kSettingsPath, *this, false);
}

BackupScript::~BackupScript() {
    if (mDB) mDB->unregisterListener(kSettingsPath, *this, false);
}

DataSet BackupScript::getDescription() {
    DataSet description(DataSet::OBJ);
    description.setAttribute("name", DataSet(getName().c_str()));
    description.setAttribute("displayName", DataSet(getDisplayName().c_str()));
    description.setAttribute("type", DataSet("folder"));
    return description;
}

std::unique_ptr<NonVSSApp::NonVssAppInstance> BackupScript::startBackup(
    DataSet, const std::vector<BackupStorageIface::Volume>&) {
    return std::make_unique<BackupScriptInstance>(mScriptsFolder, mLogFolder, mTimeLimit);
}

std::unique_ptr<NonVSSApp::NonVssAppInstance> BackupScript::startRestore(
    DataSet, const std::vector<BackupStorageIface::Volume>&) {
    return std::make_unique<NonVSSDummyInstance>();
}

std::unique_ptr<NonVSSApp::NonVssAppInstance> BackupScript::startListing(
    DataSet, const std::vector<BackupStorageIface::Volume>&) {
    return std::make_unique<NonVSSDummyInstance>();
}

void BackupScript::apply(DB*, DBTransaction*, const std::string&, DataSet data) {
    // Removed settings or a missing timeoutMinutes keep the limit in force.
    if (data == DataSet::NullDataSet || !data.isExist("timeoutMinutes")) return;
    // Minutes become seconds: 30 gives 1800, and 0 stays 0, which BackupScriptInstance turns into
    // 10 seconds.
    mTimeLimit = data.get("timeoutMinutes").intValue(20) * 60;
}
