#pragma once
// The front of the local (rsync) backup engine, one per daemon, made by
// BCKLIS_init before the configuration loads and deleted by BCKLIS_term,
// on the main loop. It owns the rsync task, the bare-metal frame and the
// selection rules with their "LocalBackupPolicy" commands; answers the
// "BackupSettings" and "BMSettings" commands; turns the watched settings
// into the tasks' records; lists folders for the selection views
// ("backupFolders", "listFolders", "listBackupFolders", "backupVolumes"); asks the backup server once per connection for
// the tasks' persistent status; serves "/proc/activeTaskId" and
// "/proc/tasksStatus"; and keeps a file-level and the disk-level task from
// running at once.
#include "agent/localBackup/BackupMethodCallback.h"
#include "agent/localBackup/BareMetalTask.h"
#include "agent/localBackup/CBackupSettings.h"
#include "agent/localBackup/CBackupTask.h"
#include "agent/localBackup/CServerStatus.h"
#include "agent/localBackup/ListerOverride.h"
#include "agent/localBackup/LocalBackupSettings.h"
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libcloudBackup/backupSets/BackupDataExtender.h"
#include "libmodules/FolderLister.h"

#include <memory>
#include <string>
#include <vector>

class AAPIRequest;
class BackupStorageIface;
class DB;
class LogicalFSListener;
class SLAManager;

class CBackupListener : public CommandListener,
                        public DBListener,
                        public AAPIBufferedResponseChannel,
                        private BackupMethodCallback {
public:
    // storage: handed to the rsync task, which owns it. path: the agent's
    // data folder. logicalFsListener (the cloud backup module, for the
    // shares the backup sets select) and slaManager outlive the listener.
    CBackupListener(DB* db, std::unique_ptr<BackupStorageIface> storage, const std::string& path,
                    LogicalFSListener* logicalFsListener, SLAManager* slaManager);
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
    // A lister's command; the lister answers it itself.
    struct ListerCommand {
        const char* className;
        const char* command;
        std::unique_ptr<FolderLister> CBackupListener::*lister;
    };
    static const std::vector<ListerCommand>& listerCommands();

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
    // The selection views' listers; they borrow the storage's shares
    // handler, so they go before the rsync task that owns the storage.
    std::unique_ptr<ListerOverride> mFoldersOverride;
    std::unique_ptr<ListerOverride> mBackupSetOverride;
    std::unique_ptr<ListerOverride> mVolumesOverride;
    std::unique_ptr<BackupDataExtender> mDataExtender;
    std::unique_ptr<FolderLister> mBackupFoldersLister;
    std::unique_ptr<FolderLister> mListFoldersLister;
    std::unique_ptr<FolderLister> mBackupSetLister;
    std::unique_ptr<FolderLister> mVolumesLister;
    CServerStatus mServerStatus{true, ""};
    bool mPersStatusReceived = false;
    const AAPIRequest* mGetStatusReq = nullptr;
};

// logicalFsListener: the cloud backup module; slaManager: the management
// module; both outlive the listener.
void BCKLIS_init(DB* db, std::unique_ptr<BackupStorageIface> storage, const std::string& path,
                 LogicalFSListener* logicalFsListener, SLAManager* slaManager);
void BCKLIS_term();
void resetBackup();
// The backup server's status as the status report shows it.
void getServerStatus(bool& ready, std::string& details);
int getRunningTaskId();
