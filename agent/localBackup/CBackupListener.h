#pragma once
// The front of the local (rsync) backup engine, one per daemon, made by
// BCKLIS_init before the configuration loads and deleted by BCKLIS_term,
// on the main loop. It owns the rsync task, the bare-metal frame and the
// selection rules with their "LocalBackupPolicy" commands; answers the
// "BackupSettings" and "BMSettings" commands; turns the watched settings
// into the tasks' records; asks the backup server once per connection for
// the tasks' persistent status; serves "/proc/activeTaskId" and
// "/proc/tasksStatus"; and keeps a file-level and the disk-level task from
// running at once.
#include "agent/localBackup/BackupMethodCallback.h"
#include "agent/localBackup/BareMetalTask.h"
#include "agent/localBackup/CBackupSettings.h"
#include "agent/localBackup/CBackupTask.h"
#include "agent/localBackup/CServerStatus.h"
#include "agent/localBackup/LocalBackupSettings.h"
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "libaapi/AAPIBufferedResponseChannel.h"

#include <memory>
#include <string>

class AAPIRequest;
class BackupStorageIface;
class DB;
class SLAManager;

class CBackupListener : public CommandListener,
                        public DBListener,
                        public AAPIBufferedResponseChannel,
                        private BackupMethodCallback {
public:
    // storage: handed to the rsync task, which owns it. path: the agent's
    // data folder. slaManager: outlives the listener.
    CBackupListener(DB* db, std::unique_ptr<BackupStorageIface> storage, const std::string& path,
                    SLAManager* slaManager);
    ~CBackupListener() override;

    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* request, NASSession* session) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "backup listener"; }
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    DataSet supply(const std::string& path);

    void resetBackup();
    void getServerStatus(bool& ready, std::string& details) const;
    int getRunningTaskId() const;

    // The settings records from the three settings data sets.
    static void dsToSettings(DataSet remote, DataSet nonPersistent, DataSet local, const std::string& hostName,
                             bool suspended, CBackupSettings& settings, BMTaskSettings& bmSettings);
    static CServerStatus serverStatusOf(DataSet nonPersistent);

    LocalBackupSettings& localSettings() { return mLocalSettings; }
    CBackupTask& backupTask() { return *mBackupTask; }
    BareMetalTask& bareMetalTask() { return *mBareMetalTask; }

private:
    void onStart() override { refreshTasksExtStatus(); }
    void onStop() override { refreshTasksExtStatus(); }
    void refreshTasksExtStatus();
    void rebuildSettings(DBTransaction* tx);
    void connectionChanged(DataSet status);
    DataSet getSettingsForNAS();
    DataSet setSettings(DataSet request, NASSession* session);
    void setRemote(DataSet request);
    void commit(DBTransaction* tx);
    int getActiveTaskId();
    DataSet getAllTasksStatus();

    DB* mDB;
    LocalBackupSettings mLocalSettings;
    std::unique_ptr<BareMetalTask> mBareMetalTask;
    std::unique_ptr<CBackupTask> mBackupTask;
    CServerStatus mServerStatus{true, ""};
    bool mPersStatusReceived = false;
    const AAPIRequest* mGetStatusReq = nullptr;
};

// slaManager: the management module, which outlives the listener.
void BCKLIS_init(DB* db, std::unique_ptr<BackupStorageIface> storage, const std::string& path, SLAManager* slaManager);
void BCKLIS_term();
void resetBackup();
// The backup server's status as the status report shows it.
void getServerStatus(bool& ready, std::string& details);
int getRunningTaskId();
