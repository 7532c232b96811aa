#pragma once
// The frame around a disk-level ("bare-metal") backup. This platform has no
// disk-level method, so the frame only keeps its settings and answers every
// request in the fixed way: never enabled, never running, starts refused
// ("Disk-level backup is disabled"), stops unsupported, every settings
// change accepted. Owned by the local backup listener; main thread only.
#include "agent/localBackup/BackupMethodCallback.h"
#include "agent/localBackup/CBackupExternalStatus.h"
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "libagent/BgTasker.h"
#include "libmodules/Task.h"

#include <string>

class DB;

struct BMTaskSettings {
    bool mEnabled = false;
    std::string mName;
    DataSet mSchedule;  // null: a schedule that never runs
};

class BareMetalTask : public Task, public BgTasker, public DBListener, public CommandListener {
public:
    BareMetalTask(DB* db, BackupMethodCallback* callback);
    ~BareMetalTask() override;

    DataSet execute(const std::string& className, const std::string& methodName, const std::string& path,
                    DataSet* request, NASSession* session) override;
    bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "bareMetal listener"; }
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;

    void set(const BMTaskSettings& settings) { mBMSettings = settings; }
    void setConnStatus(bool connected) { mConnected = connected; }
    void setExtStatus(const CBackupExternalStatus& status) { mExtStatus = status; }
    void loadPersistentStatus(DataSet) {}
    // A method exists and the task is enabled / running / set up to run.
    bool isEnabled() const { return false; }
    bool isRunning() const { return false; }
    bool enabledSettings() const { return false; }
    // Throw Exception with the refusal.
    void start();
    void stop();

    int taskId() const { return mTaskId; }

private:
    DB* mDB;
    CBackupExternalStatus mExtStatus;
    BMTaskSettings mBMSettings;
    int mTaskId = -1;
    bool mConnected = false;
};

// A frame without a disk-level method, owned by the caller.
BareMetalTask* CreateBareMetalTask(DB* db, BackupMethodCallback* callback);
