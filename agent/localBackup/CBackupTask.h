#pragma once
// The file-level local backup and restore: prepares the storage, writes the
// rule files, runs the rsync program as a child, follows its messages on the
// message pipe, retries transient failures, waits while the server has too
// many backups, and reports the result. A state machine of ten states run by
// main-loop events only (commands, the scheduler, storage callbacks, the
// child's end, pipe lines, one timer); nothing is locked.
//
// One object for the daemon's life, made by the local backup listener, which
// must outlive it (callback). It owns the storage object and its two
// scheduler tasks; the selection rules are borrowed.
#include "agent/localBackup/BackupMethodCallback.h"
#include "agent/localBackup/CBackupExternalStatus.h"
#include "agent/localBackup/CBackupSettings.h"
#include "agent/localBackup/CServerStatus.h"
#include "agent/localBackup/RepliTaskStatus.h"
#include "agent/localBackup/RestoreParams.h"
#include "db/DBListener.h"
#include "libagent/BgTasker.h"
#include "libagent/PipeMsgHandler.h"
#include "libagent/RSProcessCallback.h"
#include "libagent/Timer.h"
#include "libcloudBackup/backupSets/BackupRules.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"
#include "libmodules/Task.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DB;
class LocalBackupSettings;
class RSProcess;
class RSSigProcessStopper;
class TaskScheduler;

class CBackupTask : public PipeMsgHandler,
                    public BgTasker,
                    public RSProcessCallback,
                    public BackupStorageIface::Callback,
                    public DBListener {
public:
    enum state {
        State_Idle,
        State_PrepareSync,
        State_PrepareStorage,
        State_Running,
        State_FinalStats,
        State_Stopping,
        State_ClearStorage,
        State_Clear,
        State_Retry,
        State_WaitForBackup,
    };

    // One of the two scheduler tasks (backup "wyx", restore "wyxr").
    class STask : public Task {
    public:
        explicit STask(CBackupTask* owner);
        void RunTask() override;
        void TermTask() override;

        void setEnabled(bool enabled, const std::string& reason);
        void setOtherSelected(bool selected);
        void setID(int id) { mId = id; }
        int id() const { return mId; }
        bool isEnabled() const { return mEnabled; }
        void onStart() { mRunning = true; }
        void onStop() { mRunning = false; }

    private:
        CBackupTask* mOwner;
        bool mEnabledWish = false;
        std::string mWishReason;  // the disable reason wished, kept while the other task holds
        bool mOtherSelected = false;
        int mId = -1;
    };

    // path: the agent's data folder.
    CBackupTask(BackupMethodCallback* callback, std::unique_ptr<BackupStorageIface> storage, const std::string& path,
                LocalBackupSettings& localSettings);
    ~CBackupTask() override;

    // Settings, status and commands; refusals throw Exception with the reason.
    void set(const CBackupSettings& settings, const CServerStatus& serverStatus);
    void setConnStatus(bool connected, bool routeType1, const std::string& serverAddress,
                       const std::string& serverVersion);
    void setExtStatus(const CBackupExternalStatus& backupStatus, const CBackupExternalStatus& restoreStatus);
    void startBackup();
    void startRestore(const RestoreParams& params);
    void stop();
    void reset();
    void loadPersistentStatus(DataSet data);

    long GetLastRunTime(bool successful);
    void SetLastRunTime(bool successful, long seconds);

    bool mayBackup(std::string& reason);
    bool mayRestore(std::string& reason);
    void checkStart(bool restore);
    void taskTrigerred(STask* task, bool start);

    // PipeMsgHandler: a message-pipe line after the child's key.
    int MsgHandler(const char* text) override;
    // BgTasker.
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    // RSProcessCallback.
    void terminated(RSProcess* process, TerminationCause cause, int code) override;
    bool processOutput(const void* data, int length) override;
    // BackupStorageIface::Callback.
    void storageReady(const std::string& root, const std::vector<BackupStorageIface::Volume>& volumes,
                      bool flag) override;
    void storageAborted(const std::string& text, bool preBackupFailed, bool rebootFlag) override;
    void storageClear(bool failed, const std::string& text) override;
    // DBListener of "/config/backup/localSettings".
    bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "CBackupTask"; }

    const std::string& getOpUUID() const { return mOpUUID; }
    bool isXAttrBackedUp() const { return mSettings.mBackupExtendedAttributes; }
    void updateLogViewerParams(int64_t totalSize, int64_t transferredSize, int64_t files);

    // The outcome of a normal exit code; false for every code not retried.
    static void exitCodeOutcome(unsigned code, std::string& message, E_TaskRunningStatus& status, bool& retryable);
    static int getRetryDelay(int retry);
    static const char* stateName(state s);
    // One piece of rsync's per-file log (a line, or up to 511 bytes of one):
    // the file's status name ("new", "modified", "deleted"), folder and name;
    // false for pieces that name no file.
    static bool rsyncLogEntry(const char* piece, const char*& status, std::string& path, std::string& fileName);

    // The argument vectors of the children (rule files are written on the
    // way; a rules file that cannot be written throws).
    std::vector<std::string> backupRsyncArgs();
    std::vector<std::string> restoreRsyncArgs();
    // The environment of every child: the share's password.
    std::vector<std::pair<std::string, std::string>> rsyncEnv() const;

    state currentState() const { return mState; }
    const RepliTaskStatus& taskStatus() const { return mTaskStatus; }
    STask& backupTask() { return *mBackupTask; }
    STask& restoreTask() { return *mRestoreTask; }
    STask* currentTask() const { return mCurrentTask; }
    RSProcess* process() const { return mProcess; }
    const std::string& rsyncPath() const { return mRsyncPath; }
    const std::string& storageRoot() const { return mStorageRoot; }
    bool timerArmed() const { return mTimer.isArmed(); }
    unsigned timerSeconds() const { return mTimer.getInterval(); }

private:
    void runStateMachine();
    void stepStateMachine();
    void changeState(state next);
    void State_PrepareSync_Enter();
    void State_PrepareStorage_Enter();
    void State_Running_Enter();
    void State_WaitForBackup_Enter();
    void State_ClearStorage_Enter();
    void State_Clear_Enter();
    void State_Retry_Enter();
    void State_FinalStats_Enter();
    void State_Stopping_Enter();
    void evTimerExpired();

    bool isRestore() const { return mCurrentTask == mRestoreTask.get(); }
    bool serverAvailable() const;
    void updateTasksEnabled();
    void selectTask(STask* task);
    void unselectTask();
    STask* otherTask(STask* task) const;
    void registerBackupTask();

    void runBackupRsync();
    void runRestoreRsync();
    std::vector<std::string> buildRestoreRsyncParam();
    void runRsyncDo(const std::string& program, const std::vector<std::string>& args);
    std::string protocol() const;
    std::string serverPart() const;
    std::string verbosity() const;
    bool withExtensions() const;

    void ProgressMsgHandler(const std::vector<std::string>& fields);
    void StatsMsgHandler(const std::vector<std::string>& fields);
    void FailedXferMsgHandler(const std::vector<std::string>& fields);
    void FailedServerXferMsgHandler(const std::vector<std::string>& fields);
    void logFailedFile(const std::string& path, const std::string& message);
    void parseAndLogRsyncLogFile();

    void newAttempt(bool newRun);
    void recordRunStart();
    void workOutOutcome(bool& retryable);
    void reportRunEnd(bool restore, bool manual, int resultCode, const std::string& statusText, DataSet result);
    void markBackupStart();
    void markBackupEnd(int resultCode, const std::string& resultMsg, int64_t totalFiles, int64_t totalSize,
                       int64_t transferredFiles, int64_t transferredSize, const std::string& resultDisplayMsg);
    void deleteRuleFiles();

    LocalBackupSettings& mLocalSettings;
    std::string mPath;
    std::unique_ptr<RSSigProcessStopper> mStopper;
    TaskScheduler* mScheduler;
    std::unique_ptr<BackupStorageIface> mStorage;
    Timer<CBackupTask> mTimer;
    DB* mDB;
    BackupMethodCallback* mCallback;
    std::unique_ptr<STask> mBackupTask;
    std::unique_ptr<STask> mRestoreTask;
    STask* mCurrentTask = nullptr;
    std::string mOpUUID;
    int32_t mFailuresLogged = 0;
    bool mConnected = false;
    bool mRouteType1 = false;
    std::string mServerAddress;
    std::string mServerVersion;
    long mRunStartTime = 0;
    // The run's start is yet to be saved; saved once its rsync runs, as the
    // save's sync would hold the child back.
    bool mStartToRecord = false;
    BackupRules mRules;
    state mState = State_Idle;
    bool mStepAgain = false;
    bool mInStateMachine = false;
    CBackupSettings mSettings;
    CServerStatus mServerStatus;
    CBackupExternalStatus mBackupExtStatus;
    CBackupExternalStatus mRestoreExtStatus;
    bool mStartRequested = false;
    bool mStopRequested = false;
    bool mResetRequested = false;
    bool mWantRetry = false;
    bool mTooManyConcurrent = false;
    bool mManualRun = false;
    bool mStorageInUse = false;
    std::string mStorageRoot;
    bool mStorageAborted = false;
    std::string mStorageError;
    std::string mAppRules;
    std::string mExcludeRules;
    DataSet mRestoreSet;
    std::string mRestoreSource;
    std::string mRestoreTarget;
    bool mAutoRebootGiven = false;
    bool mRestoreWholeFiles = false;
    bool mExpectFinalStats = false;
    bool mBackupSinceReset = false;
    RSProcess* mProcess = nullptr;
    std::string mPipeKey;
    RepliTaskStatus mTaskStatus;
    int32_t mTermCause = -3;
    int32_t mSecondaryTerm = 0;
    bool mStorageClearFailed = false;
    bool mRebootFlag = false;
    std::string mRsyncPath;
    bool mDeltaXfer = true;
};
