#include "cli/BackupRunWatch.h"

#include "cli/CLICommand.h"
#include "common/StringUtils.h"
#include "db/DataSet.h"

#include <cstdlib>

namespace {

std::string textAt(const DataSet& object, const char* path) {
    if (object == DataSet::NullDataSet) return std::string();
    const DataSet value = object.getPathNoThrow(path);
    return value == DataSet::NullDataSet || !value.isType(DataSet::VAL) ? std::string() : value.value("");
}

// -1 when missing or not a number.
long long numberAt(const DataSet& object, const char* path) {
    const std::string text = textAt(object, path);
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' ? -1 : number;
}

// A run the scheduler has not finished with: running, retrying, queued or stopping.
bool active(const DataSet& progress) {
    const std::string status = textAt(progress, "status");
    return status == "running" || status == "retrying" || status == "queued" || status == "stopping";
}

}  // namespace

bool BackupRunWatch::read(Snapshot& snapshot, std::string& answer) {
    if (mConn.SendToBackService("", "/proc/backup/backupStatus", eAAPIGet, &answer) != 0) return false;
    const DataSet status = DataSet::fromXML(answer);
    const DataSet backup = status.getPathNoThrow("backupProgress");
    const DataSet restore = status.getPathNoThrow("restoreProgress");
    snapshot = Snapshot();
    snapshot.backupActive = active(backup);
    snapshot.restoreActive = active(restore);
    snapshot.suspended = textAt(status, "isDisabled") == "true";
    const DataSet running = snapshot.restoreActive ? restore : backup;
    if (snapshot.backupActive || snapshot.restoreActive) {
        snapshot.progress = textAt(running, "progress/progstring");
        snapshot.percent = static_cast<int>(numberAt(running, "percentage"));
        snapshot.sentBytes = numberAt(running, "progress/transferredSize");
        snapshot.bytesToSend = numberAt(running, "progress/changedSize");
    }
    const DataSet last = status.getPathNoThrow("backupHistory/syncLastStatus");
    snapshot.lastResult = textAt(last, "lastSyncResult");
    const std::string code = textAt(last, "lastSyncRC");
    snapshot.lastSucceeded = code == "success" || code == "warning";
    // A record without an end (the history emptied by a settings change)
    // tells of no run.
    const std::string ended = textAt(last, "lastEndedSync");
    if (!ended.empty()) snapshot.lastRun = textAt(last, "lastStartedSync") + "|" + ended + "|" + snapshot.lastResult + "|" + code;
    if (textAt(status, "serviceStatus/id") != "OK") snapshot.serviceState = textAt(status, "serviceStatus/desc");
    return true;
}

std::string BackupRunWatch::progressLine(const Snapshot& snapshot) {
    std::string line = snapshot.progress.empty() ? std::string("Running") : snapshot.progress;
    line += "...";
    if (snapshot.percent >= 0) line += " " + std::to_string(snapshot.percent) + "%";
    if (snapshot.sentBytes >= 0 && snapshot.bytesToSend > 0)
        line += " (" + StringUtils::bytes2s(static_cast<unsigned long long>(snapshot.sentBytes)) + " of " +
                StringUtils::bytes2s(static_cast<unsigned long long>(snapshot.bytesToSend)) + ")";
    return line;
}
