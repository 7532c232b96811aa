#pragma once
// Seeding: a first copy of the backup selection written to a local volume as
// a tar archive ("zovra-seeding.tar", then ".1", ".2", ... parts), optionally
// encrypted under a fresh AES-256 key that only the portal can unwrap, with
// a companion "zovra-seeding.xml" naming the device. Listed as "Seeding in
// progress" among the background tasks while it runs.
//
// The module owns one for its life. startSeeding runs on the module's
// seeding thread; StopTask comes from the main loop and termSeeding from any
// thread: both only write the two status fields, which the run reads after
// every write into the archive. The run touches nothing in the target folder
// but its own file names, and never follows a path outside it.
#include "fileSync/SyncProgCallback.h"
#include "libagent/BgTasker.h"
#include "libagent/TaskEnums.h"
#include "libmodules/LogEnums.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class CloudTransaction;
class DB;
class EncryptHandlerFactory;
class InputStream;
class OutputStream;
class SyncModule;

// The run's figures, shared by the task, its progress callback and the
// background-task registry.
struct SeedingData {
    std::atomic<int> files{0};
    std::atomic<long long> bytes{0};
    std::atomic<int> taskId{0};
    std::atomic<int> runningStatus{0};  // E_TaskRunningStatus
    std::atomic<int> syncStatus{0};     // eRSSyncStatus
    std::atomic<long long> endTime{0};  // seconds since the epoch
    void setProgress(const std::string& text, E_BgTaskInternalStatus internal);
    std::string progressText();
    E_BgTaskInternalStatus internalStatus();
    void initialize();

private:
    std::mutex mLock;
    std::string mProgress = "Start seeding...";
    E_BgTaskInternalStatus mInternalStatus = 16;
};

class SeedingTaskProgCallback : public SyncProgCallback {
public:
    SeedingTaskProgCallback(DB* db, SeedingData* data);
    // Shows the text; never asks the run to stop.
    int updateTotal(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status) override;
    eRSSyncStatus getSyncStatus() override;
    void fileEnded(const std::string& snapshot, const std::string& name, const std::string& path,
                   const tDateTime& start, eRSSyncStatus status, const std::string& message,
                   const FileSyncStatistics& statistics, const bool& isNew) override;

private:
    int mFilesLogLevel;
    SeedingData* mData;
};

class SeedingTask : public BgTasker {
public:
    static const char* const kArchiveName;    // "zovra-seeding.tar"
    static const char* const kCompanionName;  // "zovra-seeding.xml"

    explicit SeedingTask(SyncModule* module);
    ~SeedingTask() override;
    SeedingTask(const SeedingTask&) = delete;
    SeedingTask& operator=(const SeedingTask&) = delete;

    void setData(const std::string& targetPath, bool encrypt);
    void setRunning(bool running);
    bool isRunning();
    // The seeding thread: one run into the target of setData. Failures of
    // the run end it through finishSeeding and are thrown on.
    void startSeeding(CloudTransaction* transaction, EncryptHandlerFactory* factory);
    // Asks a run to stop; the status that stopped it already, else 0.
    int StopTask();
    // Asks a run to stop and waits until the thread marked itself not running.
    void termSeeding();
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    void setResult(DataSet& result);
    static E_GenericRC getFinalRC(E_TaskRunningStatus status);
    void finishSeeding(E_TaskRunningStatus status, const std::string& resultText, const std::string& snapshotName);
    // Removes the archive parts and the companion file of a run from the
    // target folder, through the folder's descriptor: only these names, no
    // folders, nothing below. Failures are logged.
    static void removeSeedingFiles(const std::string& targetPath);
    // Throws Exception unless the target is an existing folder other than
    // "/" that holds no share the backup selection takes in full.
    void checkPath();
    // Puts the encryption layer on output (which it then owns) and the
    // wrapped key into companion; throws on failure, output deleted.
    OutputStream* createEncryptedOutputStream(OutputStream* output, EncryptHandlerFactory* factory,
                                              DataSet& companion);

    SeedingData& data() { return mData; }
    const std::string& targetPath() const { return mTargetPath; }

protected:
    // The content of a file to copy into the archive (a seam for tests).
    virtual std::unique_ptr<InputStream> openContent(const std::string& path);

private:
    void run(CloudTransaction* transaction, EncryptHandlerFactory* factory, std::string& snapshotName,
             bool& touchedTarget);

    SyncModule* mSyncModule;
    DB* mDB;
    SeedingData mData;
    std::unique_ptr<SeedingTaskProgCallback> mProgCallback;
    std::recursive_mutex mMutex;
    std::condition_variable_any mCond;
    bool mRunning = false;  // under mMutex
    std::string mTargetPath;
    bool mEncrypt = true;
    long mStartTime = 0;
};
