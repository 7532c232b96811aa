#pragma once
// Serves the command class "LocalBackupPolicy": include and exclude rules for
// single files and folders, the backup status of a path, the backup server's
// parameters. Where the rule tree lives follows the server type (NAS or
// portal) from "/config/agent/serverType". Lives as long as the local backup
// listener; main loop only.
#include "agent/localBackup/LocalBackupRulesDB.h"
#include "db/CommandListener.h"
#include "db/DBListener.h"

#include <memory>
#include <string>

class DB;
class SLAManager;

class LocalBackupSettings : public DBListener, public CommandListener {
public:
    LocalBackupSettings(DB* db, SLAManager* slaManager);
    ~LocalBackupSettings() override;

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "localBackupSettings"; }
    DataSet execute(const std::string& className, const std::string& methodName, const std::string& path,
                    DataSet* request, NASSession* session) override;

    void OptimizeDB() { mRulesDB->OptimizeDB(); }
    // A copy of the rule tree, or null.
    DataSet getRulesRoot();
    bool hasBackupService();

    DB* db() const { return mDB; }
    const std::string& rulesRootPath() const { return mRulesRootPath; }
    const std::string& rulesTreePath() const { return mRulesTreePath; }
    const std::string& remoteSettingsPath() const { return mRemoteSettingsPath; }
    int serverMode() const { return mServerMode; }

    static const char* const kServerTypePath;

private:
    DB* mDB;
    std::unique_ptr<LocalBackupRulesDB> mRulesDB;
    SLAManager* mSlaManager;
    std::string mRulesRootPath;
    std::string mRulesTreePath;
    std::string mRemoteSettingsPath;
    int mServerMode = 0;
};
