#pragma once
// The progress interface of every long cloud run (backup, restore, seeding,
// quota, on-demand download) and of the transfers under it. Counting
// operations return the run's status: non-zero means the run was stopped and
// the caller winds down. Every operation has a harmless default, so an
// implementation overrides only what it needs; each implementation guards
// its own state, callers use it from their worker threads.
#include "common/tBaseTimeDate.h"
#include "fileSync/FileSyncStatistics.h"

#include <string>

// Status of a run or of one file.
enum eRSSyncStatus {
    RS_SYNC_OK = 0,
    RS_SYNC_CANCELLED = 1,
    RS_SYNC_PAUSED = 2,
    RS_SYNC_FAILED = 3,
    RS_SYNC_FAILED_LOCAL_FILE = 4,
    RS_SYNC_TIMED_OUT = 5,
};

// An ordinal of the schema enumeration "BgTaskInternalStatus".
using E_BgTaskInternalStatus = int;

// The phases a run reports beside its progress text, in the order of the
// schema enumeration. Stopping and failing share one ordinal, and so do
// retrying and seeding.
enum : E_BgTaskInternalStatus {
    RUN_PHASE_NONE = 0,
    RUN_PHASE_SYNCED = 1,
    RUN_PHASE_PRE_SCRIPT = 2,
    RUN_PHASE_POST_SCRIPT = 3,
    RUN_PHASE_PREPARING = 4,
    RUN_PHASE_CREATING_SNAPSHOT = 5,
    RUN_PHASE_ANALYZING_LOCAL = 6,
    RUN_PHASE_ANALYZING_CLOUD = 7,
    RUN_PHASE_BACKING_UP = 8,
    RUN_PHASE_RESTORING = 12,
    RUN_PHASE_CLEANING_UP = 13,
    RUN_PHASE_COLLECTING = 14,
    RUN_PHASE_STOPPING = 15,
    RUN_PHASE_FAILED = 15,
    RUN_PHASE_RETRYING = 16,
    RUN_PHASE_SEEDING = 16,
    RUN_PHASE_SYNC_IN_PROGRESS = 17,
    RUN_PHASE_REBOOT_REQUIRED = 18,
};

// Direction of a cloud-sync file transfer; zero and non-zero are the two.
using eSyncDirection = int;

// A synced folder as a file's report names it.
struct SyncedFolderRef {
    long long folderId = 0;
    std::string owner;
};

class SyncProgCallback {
public:
    virtual ~SyncProgCallback() = default;

    virtual int updateTotal(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status);
    virtual int updateChanged(const std::string& text, long long files, long long bytes, E_BgTaskInternalStatus status);
    // An empty text keeps the shown one.
    virtual int updateTransferred(const std::string& text, int files, long long bytes, long long sentBytes);
    virtual int updateSystemFiles(int files);
    virtual int eraseTransferred(long long bytes);
    virtual int updateDeleted(const std::string& text, E_BgTaskInternalStatus status, long long files);
    virtual void setSyncStatus(eRSSyncStatus status, const std::string& text, const std::string& error, int& rc,
                               E_BgTaskInternalStatus internal, bool force);
    virtual void updateAnalyzed(long long files);
    virtual eRSSyncStatus getSyncStatus();
    virtual std::string getMsg();
    virtual int getRC();
    virtual void setUpdatedTotal();
    virtual int getTotalFiles();
    virtual int getSystemFiles();
    virtual void fileEnded(const std::string& snapshot, const std::string& name, const std::string& path,
                           const tDateTime& start, eRSSyncStatus status, const std::string& message,
                           const FileSyncStatistics& statistics, const bool& isNew);
    virtual void fileSyncEnded(const SyncedFolderRef& folder, const std::string& name, const std::string& path,
                               const tDateTime& start, eRSSyncStatus status, const std::string& message,
                               const FileSyncStatistics& statistics, const bool& isNew, eSyncDirection direction);
    virtual void fileDeleted(const std::string& snapshot, const std::string& name, const std::string& path,
                             long long& size);
};
