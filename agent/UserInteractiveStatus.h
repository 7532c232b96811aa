#pragma once
// The setup-wizard position as the interactive status: configuring until the
// clients set "/config/agent/setupWizardStatus" to "finished". Owned by the
// composition root; main thread only. The database is not owned.
#include "libcloudBackup/backup/InteractiveStatus.h"
#include "db/DBListener.h"

class DB;

class UserInteractiveStatus : public InteractiveStatus, public DBListener {
public:
    explicit UserInteractiveStatus(DB* db);
    ~UserInteractiveStatus() override;

    bool isInTheMiddleConfiguring() override { return mConfiguring; }
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "UserInteractiveStatus"; }

private:
    DB* mDB;
    bool mConfiguring = false;
};
