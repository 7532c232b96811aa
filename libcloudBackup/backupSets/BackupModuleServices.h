#pragma once
// What the backup and restore run frames ask of the cloud backup module that
// runs them: its database and backup link, whether a backup may start now,
// the run calls themselves, the stop of a run's transfers (RunTransferStop),
// the restore history's reset and the upload speed. The module implements it and
// outlives every frame; the run calls report their end through the
// SyncCallback passed in.
#include "libcloudBackup/backupSets/RestoreRequest.h"
#include "libcloudBackup/runProgress/RunTransferStop.h"

#include <string>

class BackupSpeedHandler;
class DB;
class KOLPConnector;
class SyncCallback;
class SyncProgCallback;

class BackupModuleServices : public RunTransferStop {
public:
    virtual DB* getDB() = 0;
    // Null while the module has no backup link.
    virtual KOLPConnector* getBackupKOLPConnector() = 0;
    virtual BackupSpeedHandler& getSpeedHandler() = 0;

    virtual bool isSeedingRunning() = 0;
    // The link, the attached folder and a backup connection in any state.
    virtual bool canBackupRun() = 0;
    // Why a run cannot start where waiting for the portal would not mend
    // it; empty while waiting may still help. Main loop.
    virtual std::string backupStartRefusal() = 0;

    virtual void backup(SyncCallback* callback, SyncProgCallback* progress, bool takeSnapshot,
                        bool keepDeletedShares, const std::string& sharePath, const std::string& shareName) = 0;
    virtual void restore(SyncCallback* callback, SyncProgCallback* progress, RestoreRequest request) = 0;
    virtual void resetRestoreHistory() = 0;

protected:
    ~BackupModuleServices() = default;
};
