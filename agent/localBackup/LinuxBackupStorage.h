#pragma once
// Storage preparation on this platform: no snapshot, only the application
// steps (the user's scripts) before and after a backup, with an abort path
// when a step fails or a stop comes in between. The request operations take
// mLock and post this object to the main loop, so any thread may call them;
// the state machine, the idle poll (every second while a step runs) and the
// callback's answers run on the main loop, without the lock. A step's end
// is seen as soon as its script ends; the poll remains for the time limit.
// Owns one BackupScript and, during a backup, one NonVSSAppController.
#include "agent/localBackup/NonVSSApp.h"
#include "common/ThreadSyncPoint.h"
#include "libagent/GenericCommand.h"
#include "libagent/IdleServiceHandler.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"

#include <memory>
#include <string>
#include <vector>

class DB;
class NetworkSharesHandler;
class NonVSSAppController;

class LinuxBackupStorage : public BackupStorageIface, public IdleServiceHandler, public GenericCommand {
public:
    enum State { State_Init, State_GatherData, State_PreBackup, State_StorageReady, State_PreBackupAborting,
                 State_PostBackup, State_PostAborting, State_End };

    // path: the folder of the scripts and their logs (the configuration
    // database's folder); db none: the scripts' settings are not followed.
    LinuxBackupStorage(DB* db, NetworkSharesHandler* networkShares, const std::string& path);
    ~LinuxBackupStorage() override;

    std::unique_ptr<BackupStorageIface> clone() const override;
    void set(const Settings&) override {}
    void prepareForBackup(const std::vector<Volume>& volumes, DataSet appTree, DataSet selection,
                          Callback* callback) override;
    void listAppFiles(DataSet selection, DataSet appTree, Callback* callback) override;
    void clearListAppFiles(bool flag) override;
    void clearStorage(bool success) override;
    void prepareForRestore(DataSet restoreTree, Callback* callback, const std::string& sourcePath,
                           bool flag) override;
    void getAdditionalFiles(DataSet& out) override;
    void getStorageExcludeFiles(DataSet& out) override;
    bool verifyAppBackupSet(DataSet, bool, std::string&) override { return true; }
    void getStatus(std::string& text, int& percentage, DataSet& result, int spare) override;
    NetworkSharesHandler* getNetworkSharesHandler() override { return mNetworkShares; }

    void operator()() override;
    void IdleHandler() override;

    State state();

private:
    void stepStateMachine();
    void changeState(State next);
    void State_GatherData_Enter();
    void State_PreBackup_Enter();
    void State_StorageReady_Enter();
    void State_PreBackupAborting_Enter();
    void State_PostBackup_Enter();
    void State_PostAborting_Enter();
    void State_End_Enter();
    void checkAppsReady(bool watch, bool preBackup);
    void checkAppsDone();
    bool checkApps();
    void appsChanged();
    void registerIdle();
    void unregisterIdle();

    DB* mDB;
    std::string mPath;
    std::vector<std::unique_ptr<NonVSSApp>> mApps;
    ThreadSyncPoint mLock;
    bool mIdleRegistered = false;
    Callback* mCallback = nullptr;
    std::unique_ptr<NonVSSAppController> mCurNonVSSAppCtl;
    bool mAppsDone = false;
    bool mAppsFailed = false;
    std::string mAppText;
    int mAppPercent = 0;
    bool mFailedInPreBackup = false;
    bool mTerminated = false;
    std::string mErrorText;
    State mState = State_Init;
    bool mInStateMachine = false;
    bool mStepAgain = false;
    bool mBackupRequested = false;
    bool mClearRequested = false;
    NetworkSharesHandler* mNetworkShares;
};

// The storage object of this platform.
std::unique_ptr<BackupStorageIface> createStorageIface(DB* db, NetworkSharesHandler* networkShares,
                                                       const std::string& path);

// Storage rule entries {include, path, files, recursive} as rsync filter
// lines: every exclude line, then every include line ("+tz " marks the
// application files, which rsync.zovra hands on as plain includes).
void generateRsyncStorageRules(DataSet entries, std::string& out);
