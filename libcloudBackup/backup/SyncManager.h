#pragma once
// The task control of the cloud backup module: keeps the scheduled backup
// task registered with the task scheduler under the backup schedule and
// publishes its id at "/status/sync", schedules the retries of runs that
// ended with a transient error, holds the one-run slot every cloud backup
// claims, writes the end of each run into the module's history and the event
// log, and answers the "SyncTaskStatus" commands.
//
// The SyncModule creates one at its construction and destroys it at its
// destruction. Threads: construction, destruction, setTask, unsetTask,
// triggerTask, retryTask, the idle tick and the commands run on the main
// loop (task ends are posted there by the task frame); askToRun,
// doneRunning, isBackupRunning and isTaskRunning may be called from any
// thread.
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "libagent/GenericCommand.h"
#include "libagent/IdleServiceHandler.h"
#include "libcloudBackup/backupSets/BackupRunSlot.h"
#include "libcloudBackup/backupSets/OverwriteMode.h"
#include "libmodules/LogEnums.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BackupTask;
class CloudFilesIterator;
class CloudRestoreTask;
class DedicatedBackupTask;
class ITaskScheduler;
class SyncModule;
class SyncTaskData;
class tDateTime;

class SyncManager : public DBListener, public CommandListener, public IdleServiceHandler, public BackupRunSlot {
public:
    static const char* const kCommandClass;  // "SyncTaskStatus"
    static const char* const kStatusPath;     // "/status/sync"
    static constexpr int MAX_TASK_RETRIES = 3;

    // Throws Exception "Backup Service: Sync module is NULL" without a module.
    SyncManager(DB* db, SyncModule* module);
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    const char* name() override { return "Sync manager"; }
    void IdleHandler() override;
    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* response,
                                        NASSession* session) override;

    // Registers or modifies the scheduled backup from the backup settings;
    // lastStarted: the previous backup's start (0: none). A start asked for
    // while no task was registered runs now.
    void setTask(long long lastStarted);
    // Drops the registration while the folder is set up again or the portal
    // is away; a start asked for in the meantime waits for the next setTask.
    int unsetTask();
    // Drops the registration and any waiting start: the backup is no
    // longer configured; always 0.
    int delTask();
    // 0 published, 1 failed.
    int setSchedTaskID();
    // Makes the backup task due now and starts it on the main loop's next
    // pass, not at the scheduler's next timer expiry a second or two later.
    void triggerTask();
    int getRetryDelay(int numRetry);
    void retryTask(int numRetry);

    // BackupRunSlot.
    bool askToRun() override;
    void doneRunning() override;
    bool isTaskRunning() override;
    bool isBackupRunning();

    void backupTaskEnded(E_GenericRC rc, const std::string& msg, const tDateTime& start, SyncTaskData& data,
                         E_ExecutionMode mode, std::string details);
    // Records a restore's end and walks the restore queue once the end has
    // been handled, on the main loop.
    void restoreTaskEnded(E_GenericRC rc, const std::string& msg, const tDateTime& start, SyncTaskData& data,
                          std::string details);
    // Logs an operation's details by its result (0, 1 or 3; others log
    // nothing); empty details name the module's current sync.
    void taskDetails(E_GenericRC rc, const std::string& msg, std::string details);
    // A result code unknown to the schema is recorded as a failure.
    void taskEnded(E_GenericRC rc, const std::string& msg, const tDateTime& start, SyncTaskData& data,
                   DataSet* history, E_SyncMode syncMode, E_ExecutionMode mode, std::string details);

    // ---- Cloud listings of the task commands
    // The two slow listings run on a thread of their own per command
    // (RequestInTask) and answer on the main loop.
    class RequestListCloudFiles;
    class RequestListSnapshots;
    // "FSFolder" entries of a backed-up folder of snapshot; path starts at
    // the top node "/root". The flag is not used. Any thread: reads no member.
    DataSet listCloudFiles(const std::string& path, const std::string& snapshot, bool flag);
    // The list listCloudFiles answers for path (local path: path without
    // its "/root") from a listing of the folder; null listing: it could not
    // be opened. The listing is the caller's.
    static DataSet cloudFilesList(const std::string& path, const std::string& localPath, CloudFilesIterator* listing);
    // The "FSFolder" entries of the application tree a snapshot holds
    // ("Applications/restore_tree.xml"), at the level path names after its
    // first 23 characters. Null on failure. One call at a time.
    DataSet listCloudApplicationList(const std::string& snapshot, const std::string& path);
    // Its answer from a listing of the "Applications" folder (the caller's)
    // and a reader of the tree file, called only when the file changed.
    DataSet applicationList(const std::string& path, CloudFilesIterator* listing,
                            const std::function<std::string()>& readTree);
    // The ids of the snapshots whose status is "Ok", ascending.
    void listSuccessfulSnapshots(std::vector<std::string>& out);
    // The chunk boundary mask for a file size: all bits below the power of
    // two nearest to its square root, at least 1.
    static long long size2mask(long long size);

    // ---- Restore queue (main loop): one restore at a time, never beside a
    // backup. The null data set when queued; a "StartRestoreResult" when
    // a restore in place names a share this device lacks.
    DataSet startRestore(const std::string& snapshot, DataSet selection, E_OverwriteMode overwrite,
                         const std::string& root, const std::string& skipPath, bool restoreXAttr);
    // Starts the oldest waiting restore when nothing runs; deletes ended ones.
    void tryTriggerCloudRestoreTask();
    // Asks every running restore (or the one of that background task) to stop.
    void stopRestore();
    void stopRestore(int bgTaskId);
    // The restore request of the "restorestart" parameters.
    DataSet restoreCommand(const DataSet& params);

    ITaskScheduler* getScheduler() const { return mScheduler; }
    BackupTask* getBackupTask() const { return mBackupTask.get(); }
    DedicatedBackupTask* getDedicatedBackupTask() const { return mDedicatedBackupTask.get(); }
    int getTaskId() const { return mTaskId; }

private:
    // Posted by triggerTask: the scheduler's own trigger, which starts a due
    // task within the call, run outside the command that asked for it.
    class StartDueTask : public GenericCommand {
    public:
        explicit StartDueTask(SyncManager& owner) : mOwner(owner) {}
        void operator()() override;

    private:
        SyncManager& mOwner;
    };
    // Posted when a restore ends: the ended task leaves the queue (and its id
    // the status) and a waiting restore starts now; the idle tick's walk of
    // the queue stays as the fallback.
    class WalkRestoreQueue : public GenericCommand {
    public:
        explicit WalkRestoreQueue(SyncManager& owner) : mOwner(owner) {}
        void operator()() override { mOwner.tryTriggerCloudRestoreTask(); }

    private:
        SyncManager& mOwner;
    };

    bool restoreRunning() const;
    DataSet backupSettings();
    // The needs-the-task commands: false (after the error line) without one.
    bool haveBackupTask();
    // "start" while no task is registered: kept for setTask, or refused with
    // the module's reason when no run could start (no service, no folder).
    void keepStart();

    bool mBackupRunning = false;
    std::mutex mMutex;
    DB* mDB;
    ITaskScheduler* mScheduler;
    SyncModule* mSyncModule;
    int mTaskId = -1;
    bool mStartKept = false;
    std::unique_ptr<BackupTask> mBackupTask;
    StartDueTask mStartDueTask{*this};
    WalkRestoreQueue mWalkRestoreQueue{*this};
    std::unique_ptr<DedicatedBackupTask> mDedicatedBackupTask;
    unsigned mStartUptime;
    std::vector<std::unique_ptr<CloudRestoreTask>> mRestoreTasks;
    // The application tree last read, and its file's modification time.
    long long mAppTreeTime = -1;
    DataSet mAppTree;
};
