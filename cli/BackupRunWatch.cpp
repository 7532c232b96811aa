#include "cli/BackupRunWatch.h"

#include "cli/CLICommand.h"
#include "cli/FollowPacing.h"
#include "common/tBaseTimeDate.h"
#include "db/DataSet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

// How long to read before a request while the agent's clock has not passed
// the last recorded end. A clock that goes forward passes it within the
// second; the bound holds only for a clock set back.
constexpr unsigned kWaitPastEndMs = 2000;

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

// Rounded to two decimals, in the largest unit that keeps the figure
// below 1000 once rounded; the agent's shared formatter cuts instead.
std::string byteFigure(long long bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    long double divisor = 1024;
    for (size_t unit = 0;; ++unit, divisor *= 1024) {
        const auto hundredths = static_cast<long long>(std::llround(bytes * 100.0L / divisor));
        if (hundredths < 100000 || unit + 1 == std::size(kUnits)) {
            char text[48];
            std::snprintf(text, sizeof text, "%lld.%02lld%s", hundredths / 100, hundredths % 100, kUnits[unit]);
            return text;
        }
    }
}

BackupRunWatch::RunRecord recordAt(const DataSet& status, const char* history) {
    const DataSet last = status.getPathNoThrow((std::string(history) + "/syncLastStatus").c_str());
    return {textAt(last, "lastStartedSync"), textAt(last, "lastEndedSync"), textAt(last, "lastSyncResult"),
            textAt(last, "lastSyncRC")};
}

}  // namespace

bool BackupRunWatch::RunRecord::endedSince(long long second) const {
    const tDateTime end(ended);
    return end.isValid() && end.seconds() >= second;
}

bool BackupRunWatch::RunRecord::refusalOver(const RunRecord& earlier) const {
    // A text cleared is no refusal: there is no reason to tell.
    return !code.empty() && !result.empty() && !succeeded() && started == earlier.started && ended == earlier.ended &&
           (result != earlier.result || code != earlier.code);
}

long long BackupRunWatch::Snapshot::runsEndFrom() const {
    long long from = 0;
    for (const RunRecord* record : {&lastBackup, &lastRestore}) {
        const tDateTime end(record->ended);
        if (end.isValid()) from = std::max(from, static_cast<long long>(end.seconds()) + 1);
    }
    const tDateTime now(agentTime);
    return now.isValid() ? std::max(from, static_cast<long long>(now.seconds())) : from;
}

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
        snapshot.doneBytes = numberAt(running, "progress/transferredSize");
        snapshot.totalBytes = numberAt(running, "progress/changedSize");
    }
    snapshot.lastBackup = recordAt(status, "backupHistory");
    snapshot.lastRestore = recordAt(status, "restoreHistory");
    if (textAt(status, "serviceStatus/id") != "OK") snapshot.serviceState = textAt(status, "serviceStatus/desc");
    snapshot.agentTime = textAt(status, "deviceTime/LocalTime");
    return true;
}

bool BackupRunWatch::readBeforeRequest(Snapshot& snapshot, std::string& answer) {
    for (FollowPacing pacing;; pacing.pause()) {
        const bool last = pacing.elapsedMs() >= kWaitPastEndMs;
        if (!read(snapshot, answer)) return false;
        const tDateTime now(snapshot.agentTime);
        // Without the clock, or with one set back, a run that ends in the
        // second of a recorded end goes untold; nothing else is mistaken.
        if (!now.isValid() || now.seconds() >= snapshot.runsEndFrom() || last) return true;
    }
}

std::string BackupRunWatch::progressLine(const Snapshot& snapshot) {
    std::string line = snapshot.progress.empty() ? std::string("Running") : snapshot.progress;
    line += "...";
    if (snapshot.percent >= 0) line += " " + std::to_string(snapshot.percent) + "%";
    if (snapshot.doneBytes >= 0 && snapshot.totalBytes > 0)
        line += " (" + byteFigure(snapshot.doneBytes) + " of " + byteFigure(snapshot.totalBytes) + ")";
    return line;
}
