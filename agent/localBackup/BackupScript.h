#pragma once
// The user's pre-backup and post-backup shell scripts ("pre-backup.sh",
// "post-backup.sh" in the scripts folder, their output in "<step>.log" in the
// log folder) as the one application of the storage preparation. The time
// limit follows "/config/backupStorage/scriptSettings" (timeoutMinutes).
// Main thread only.
#include "agent/localBackup/NonVSSApp.h"
#include "db/DBListener.h"

#include <string>

class DB;

class BackupScript : public NonVSSApp, public DBListener {
public:
    // db none: no listener and no portal templates (tests of the runs alone).
    BackupScript(DB* db, const std::string& scriptsFolder, const std::string& logFolder, const std::string& extra);
    ~BackupScript() override;

    DataSet getDescription() override;
    std::string getName() override { return "{93cbe38c-2639-4986-b486-19b7e7b9482d}"; }
    std::string getDisplayName() override { return "Pre/Post Scripts"; }
    bool isSelectable() override { return false; }
    bool useErrorMessages() override { return true; }
    int isStandaloneBackupApp() override { return 2; }
    std::unique_ptr<NonVssAppInstance> startBackup(DataSet selection,
                                                   const std::vector<BackupStorageIface::Volume>& volumes) override;
    std::unique_ptr<NonVssAppInstance> startRestore(DataSet selection,
                                                    const std::vector<BackupStorageIface::Volume>& volumes) override;
    std::unique_ptr<NonVssAppInstance> startListing(DataSet selection,
                                                    const std::vector<BackupStorageIface::Volume>& volumes) override;

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "BackupScript"; }

    int timeLimit() const { return mTimeLimit; }

    static const char* const kSettingsPath;

private:
    DB* mDB;
    std::string mScriptsFolder;
    std::string mLogFolder;
    std::string mExtra;
    int mTimeLimit = 1200;
};
