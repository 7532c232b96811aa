// The task progress routines of the status report: they turn the progress
// and history objects that the backup modules publish into report values.
#include "agent/reports/ReportTime.h"
#include "agent/reports/StatusReport.h"
#include "common/Dlog.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "db/DB.h"

using ReportTime::now;
using ReportTime::secondsOf;

namespace {

DataSet readNode(const std::string& path) { return DB::instance()->get(path, nullptr, true, false); }

// The null test comes first, so callers can pass a getPathNoThrow result directly and get false
// for a missing object.
bool has(const DataSet& object, const char* name) {
    return object != DataSet::NullDataSet && object.isType(DataSet::OBJ) && object.isExist(name);
}

// "<sent> sent (<files> files)<separator> <remaining> remaining" of a progress object.
std::string amounts(const DataSet& progress, const char* separator) {
    const long long transferred = GetDataSetInt64Value(progress, "transferredSize");
    const long long changed = GetDataSetInt64Value(progress, "changedSize");
    // Goes negative when more was sent than was counted as changed: 100 changed and 150 sent give
    // -50. The sign is then written by hand around bytes2s(50), since casting -50 to unsigned
    // would print a huge amount.
    const long long remaining = changed - transferred;
    const std::string left =
        remaining < 0 ? "-" + StringUtils::bytes2s(static_cast<unsigned long long>(-remaining))
                      : StringUtils::bytes2s(static_cast<unsigned long long>(remaining));
    return StringUtils::bytes2s(static_cast<unsigned long long>(transferred < 0 ? 0 : transferred)) +
           " sent (" + GetDataSetValue(progress, "transferredFiles") + " files)" + separator + " " +
           left + " remaining";
}

}  // namespace

// Tells two kinds of absence apart: a null object throws NullValueAccessEx, while a missing member
// of an existing object gives an empty string. Callers below rely on both, so turning the throw
// into an empty string would change what they report.
std::string GetDataSetValue(DataSet ds, const std::string& name) {
    if (ds == DataSet::NullDataSet) throw NullValueAccessEx();
    const DataSet value = ds.getPathNoThrow(name);
    return value == DataSet::NullDataSet ? std::string() : std::string(value.value());
}

long long GetDataSetInt64Value(DataSet ds, const std::string& name) {
    if (ds == DataSet::NullDataSet) throw NullValueAccessEx();
    return ds.getPathNoThrow(name).intValue(0LL);
}

// Returns 0 with both outputs filled, or -1 when a step throws, for example when config has no
// services node. After -1 the outputs must not be used: user may already be set, and password may
// still hold its stored form. A deviceUID of 42 gives the user "device#42".
int getMountParamters(DataSet config, std::string& user, std::string& password) {
    try {
        const DataSet services = config.getPathNoThrow("services");
        user = "device#" + GetDataSetValue(services, "deviceUID");
        password = GetDataSetValue(services, "sharedSecret");
        password = Password(password).getClear();
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

// A null p leaves all counters as the caller had them, so a task without a result needs no test
// before the call.
void CStatusReport::GetTaskResult(DataSet p, TaskResult& counters) {
    if (p == DataSet::NullDataSet) return;
    counters.totalFiles = GetDataSetValue(p, "totalFiles");
    counters.totalSize = GetDataSetValue(p, "totalSize");
    counters.transferredFiles = GetDataSetValue(p, "transferredFiles");
    counters.transferredSize = GetDataSetValue(p, "transferredSize");
    // Without a separate changed count the total stands in: totalFiles "120" and no changedFiles
    // give "120" for both.
    counters.changedFiles = has(p, "changedFiles") ? GetDataSetValue(p, "changedFiles") : counters.totalFiles;
    counters.changedSize = has(p, "changedSize") ? GetDataSetValue(p, "changedSize") : counters.totalSize;
    if (has(p, "syncedBytes")) counters.syncedBytes = GetDataSetValue(p, "syncedBytes");
    if (has(p, "syncedFiles")) counters.syncedFiles = GetDataSetValue(p, "syncedFiles");
}

// Fills out from a module's history and its backup and restore progress. Only internalStatus is
// cleared first; other fields the data does not cover keep the caller's values, so pass a fresh
// object unless old values are meant to stay.
void CStatusReport::CloudActiveTaskStatus(DataSet b, CloudActiveTask& out) {
    out.internalStatus.clear();
    const DataSet history = b.getPathNoThrow("backupHistory");
    if (history != DataSet::NullDataSet && history.getPathNoThrow("lastSuccessfulSync") != DataSet::NullDataSet)
        out.lastSuccess = secondsOf(GetDataSetValue(history, "lastSuccessfulSync"));

    // A restore, whenever present, decides the status; while it runs its
    // values replace those of a running backup.
    struct Kind {
        const char* name;
        const char* separator;
        bool restore;
    };
    // The order matters, since the later pass overwrites the earlier one. With a running backup
    // and a restore that is present but not running, status and running come from the restore,
    // while percentage, description and counters stay those of the backup.
    for (const Kind& kind : {Kind{"backupProgress", ",", false}, Kind{"restoreProgress", " ,", true}}) {
        const DataSet task = b.getPathNoThrow(kind.name);
        if (task == DataSet::NullDataSet) continue;
        out.status = GetDataSetValue(task, "status");
        out.running = out.status == "running";
        if (out.running) {
            // A running task must have a progress object: with a null p the progstring read below
            // throws to the caller.
            const DataSet p = task.getPathNoThrow("progress");
            out.percentage = GetDataSetValue(task, "percentage");
            out.description = GetDataSetValue(p, "progstring");
            if (kind.restore) out.restoreDescription = out.description;
            if (has(p, "internalStatus")) out.internalStatus = GetDataSetValue(p, "internalStatus");
            out.amountsText = amounts(p, kind.separator);
            GetTaskResult(p, out.counters);
            out.throughput = GetDataSetValue(p, "effectiveThroughput");
            // Computed from the start time, not read: started at 1000 and now 1090 gives "90".
            out.elapsedTime = StringUtils::i642s(now() - secondsOf(GetDataSetValue(task, "startTime")));
        }
        if (kind.restore) out.restoreStatus = out.status;
    }
    // Turns negative once the planned start has passed: a start at 5000 gives 30 at 4970 and -10
    // at 5010.
    out.secondsToNext = secondsOf(GetDataSetValue(b, "nextStartTime")) - now();
}

void CStatusReport::CloudSchedTaskStatus(DataSet b, std::string& lastResult, std::string& lastRC,
                                         std::string& restoreResult, std::string& restoreRC,
                                         long long& secondsSinceLast) {
    // A module without a last backup result (an idle or new one) shows none.
    const DataSet s = b.getPathNoThrow("backupHistory/syncLastStatus");
    const bool known = s != DataSet::NullDataSet;
    lastResult = known ? GetDataSetValue(s, "lastSyncResult") : std::string();
    lastRC = known ? GetDataSetValue(s, "lastSyncRC") : std::string();
    const std::string ended = known ? GetDataSetValue(s, "lastEndedSync") : std::string();
    // -1 stands for no known end, which keeps it apart from 0, a backup that ended this very
    // second.
    secondsSinceLast = ended.empty() ? -1 : now() - secondsOf(ended);
    try {
        const DataSet r = b.getPathNoThrow("restoreHistory/syncLastStatus");
        // A null r throws here. Holding the result in a local until the second read is done means
        // a throw in either read leaves both restore outputs unchanged.
        const std::string result = GetDataSetValue(r, "lastSyncResult");
        restoreRC = GetDataSetValue(r, "lastSyncRC");
        restoreResult = result;
    } catch (const std::exception& e) {
        // Only a recent restore has a history.
        DlogFunc(DLOG_DEBUG, "TaskProgress: no restore history: %s\n", e.what());
    }
}

// Status, description and secondsToNext are filled even when nothing runs. The remaining outputs
// are written only for a running task and otherwise keep the caller's values. There is no catch
// here, so a missing activeTask node throws to the caller, unlike in SchedTaskStatus.
void CStatusReport::ActiveTaskStatus(bool& running, std::string& status, std::string& description,
                                     std::string& displayMsg, long long& secondsToNext,
                                     std::string& percentage, std::string& elapsedTime,
                                     std::string& internalStatus, TaskResult& counters) {
    const DataSet a = readNode("/proc/tasksStatus/activeTask");
    status = GetDataSetValue(a, "status");
    description = GetDataSetValue(a, "description");
    secondsToNext = secondsOf(GetDataSetValue(a, "nextStartTime")) - now();
    running = a.get("running").boolValue();
    if (!running) return;
    percentage = StringUtils::i642s(GetDataSetInt64Value(a, "percentage"));
    elapsedTime = GetDataSetValue(a, "elapsedTime");
    // r may be null: both has() tests then answer false and GetTaskResult returns at once.
    const DataSet r = a.getPathNoThrow("result");
    if (has(r, "displayMsg")) displayMsg = GetDataSetValue(r, "displayMsg");
    if (has(r, "internalStatus")) internalStatus = GetDataSetValue(r, "internalStatus");
    GetTaskResult(r, counters);
}

// Reports a named task's last run. An unreadable or missing task counts as not running, with empty
// texts and 0 seconds, whereas an existing task without an end time gives -1. displayMsg is
// written only when the task's result has one.
void CStatusReport::SchedTaskStatus(const std::string& taskName, bool& running,
                                    std::string& description, std::string& displayMsg,
                                    std::string& status, long long& secondsSinceEnd) {
    DataSet n;
    try {
        n = readNode("/proc/tasksStatus/" + taskName);
        // Sends a null node down the same path as a failed read. Only the read is guarded; an
        // exception from the lines after the handler goes to the caller.
        if (n == DataSet::NullDataSet) throw NullValueAccessEx();
    } catch (const std::exception&) {
        running = false;
        description.clear();
        status.clear();
        secondsSinceEnd = 0;
        return;
    }
    const std::string ended = GetDataSetValue(n, "endTime");
    secondsSinceEnd = ended.empty() ? -1 : now() - secondsOf(ended);
    description = GetDataSetValue(n, "description");
    status = GetDataSetValue(n, "status");
    running = n.get("running").boolValue();
    const DataSet r = n.getPathNoThrow("result");
    if (has(r, "displayMsg")) displayMsg = GetDataSetValue(r, "displayMsg");
}

void CStatusReport::WaitingToConnectStatus(long long& seconds) {
    seconds = readNode("/proc/agent/connection").get("timeToReconnect").intValue();
}
