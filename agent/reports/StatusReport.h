#pragma once
// The module behind "/status/uiStatusReport", which both user interfaces
// poll: the flat status report (kept for the clock second of its build),
// the start-up information of a user interface and its service parameters.
// It also records the states of three subscribed portal services from
// "/status/services/sla/subscribedServices" for the report.
//
// One instance for the life of the process (StatusReportInit), over
// DB::instance(); terminate() before the database goes. Main thread
// only: commands run in the database's command dispatch, apply inside
// configuration commits; the kept report is not locked.
#include "db/CommandListener.h"
#include "db/DBListener.h"

#include <ctime>
#include <string>

class BackupFSHelper;
class PortalStatus;

class CStatusReport : public DBListener, public CommandListener {
public:
    // The counters of a running task, texts as the task's writer gave them.
    struct TaskResult {
        std::string transferredFiles;
        std::string totalFiles;
        std::string syncedFiles;
        std::string transferredSize;
        std::string totalSize;
        std::string syncedBytes;
        std::string changedFiles;
        std::string changedSize;
    };
    // The cloud backup's current task as the report shows it; a restore's
    // values replace a running backup's.
    struct CloudActiveTask {
        bool running = false;
        std::string status;
        std::string description;
        std::string restoreStatus;
        std::string restoreDescription;
        std::string amountsText;
        long long secondsToNext = 0;
        std::string percentage;
        std::string elapsedTime;
        std::string throughput;
        long long lastSuccess = 0;
        std::string internalStatus;
        TaskResult counters;
    };

    // Creates the instance over DB::instance() on the first call.
    static CStatusReport* instance();
    // Unregisters and deletes the instance (orderly shutdown, tests).
    static void terminate();

    ~CStatusReport() override;
    CStatusReport(const CStatusReport&) = delete;
    CStatusReport& operator=(const CStatusReport&) = delete;

    // helper is not owned; null resolves no path variable.
    void setFSHelper(BackupFSHelper* helper) { mFSHelper = helper; }

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "StatusReport"; }
    // "statusReport", "getStartupInfo", "getServiceParams"; any other name,
    // and any failure of a builder, answers the null data set.
    DataSet execute(const std::string& className, const std::string& command,
                    const std::string& path, DataSet* params, NASSession* session) override;

    // The report of the current clock second: the kept one when it was built
    // in this second, else built anew. Throws when a source is missing; the
    // kept report and its time then stay as they were.
    DataSet BuildStatusReport();
    DataSet getStartupInfo(NASSession* session);
    DataSet getServiceParams();

    // Task progress routines of the report build; outputs they do not reach
    // keep their values.
    static void GetTaskResult(DataSet progress, TaskResult& counters);
    static void CloudActiveTaskStatus(DataSet backupStatus, CloudActiveTask& out);
    static void CloudSchedTaskStatus(DataSet backupStatus, std::string& lastResult,
                                     std::string& lastRC, std::string& restoreResult,
                                     std::string& restoreRC, long long& secondsSinceLast);
    static void ActiveTaskStatus(bool& running, std::string& status, std::string& description,
                                 std::string& displayMsg, long long& secondsToNext,
                                 std::string& percentage, std::string& elapsedTime,
                                 std::string& internalStatus, TaskResult& counters);
    static void SchedTaskStatus(const std::string& taskName, bool& running,
                                std::string& description, std::string& displayMsg,
                                std::string& status, long long& secondsSinceEnd);
    static void WaitingToConnectStatus(long long& seconds);

    // The three service states: empty until the first list, then "Undefined"
    // or the state the latest list gives.
    const std::string& cloudFoldersState() const { return mCloudFoldersState; }
    const std::string& cloudBackupState() const { return mCloudBackupState; }
    const std::string& cloudFileSharingState() const { return mCloudFileSharingState; }

    static const char* const kReportPath;
    static const char* const kSubscribedServicesPath;

private:
    CStatusReport();
    // The resolved folder an interface opens for cloud sync.
    std::string resolveOpenFolderPath(const std::string& stored, const std::string& user);

    static CStatusReport* mInstance;

    std::string mCloudFoldersState;
    std::string mCloudBackupState;
    std::string mCloudFileSharingState;
    DB* mDB;
    BackupFSHelper* mFSHelper = nullptr;
    PortalStatus* mPortalStatus;
    DataSet mStatusReport;
    time_t mLastStatusReportTime = -1;
};

// Registers the module's listeners and commands; fs is not owned (null until
// the local backup engine supplies one). A failed registration propagates.
void StatusReportInit(BackupFSHelper* fs);

// The attribute's text, empty when null; throws NullValueAccessEx when ds is
// null. name may be a path below ds.
std::string GetDataSetValue(DataSet ds, const std::string& name);
// The attribute's 64-bit value, 0 when null or not a number.
long long GetDataSetInt64Value(DataSet ds, const std::string& name);
// "device#" and the portal device id, and the clear shared secret, from a
// copy of "/config"; 0, or -1 on any failure (outputs as far as written).
int getMountParamters(DataSet config, std::string& user, std::string& password);
