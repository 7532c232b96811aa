#include "cli/BackupRunCommand.h"

#include "cli/FollowPacing.h"
#include "cli/FormatXml.h"
#include "cli/ProgressLine.h"
#include "cli/RunFollower.h"
#include "db/DataSet.h"

namespace {

// How long to poll for the agent's backup task, which a change of the
// selection sets up again a moment after the change was answered.
constexpr unsigned kWaitForTaskMs = 9000;

}  // namespace

BackupRunCommand::BackupRunCommand(bool stop, const char* pattern, bool anyCase, const char* glossary)
    : mStop(stop) {
    mCmdName = word(pattern, anyCase, 1, 1, glossary);
    setArgtable({mCmdName, mBackground});
}

std::string BackupRunCommand::getFormatXML() {
    return FormatXml::formatStartStopBackupCmd(mStop ? "stopBackup" : "startBackup");
}

int BackupRunCommand::execSignedIn(const DataSet& report) {
    std::string serverType;
    report.getOptionalStringVal("serverType", serverType);
    mPortal = serverType == "portal";
    if (mPortal) {
        // The checks hold in the background too: a start while suspended or
        // before the backup task exists, and a stop with nothing running,
        // would be taken and do nothing.
        std::string answer;
        BackupRunWatch watch(mConn);
        if (!watch.readBeforeRequest(mBefore, answer)) return reportFailure(mConn, answer);
        if (mBefore.suspended) {
            fprintf(stderr, "Failed: Backup is suspended, can't %s\n", typedWord().c_str());
            return 4;
        }
        if (mStop && !mBefore.backupActive && !mBefore.restoreActive) {
            fputs("No backup or restore is running\n", stderr);
            return 4;
        }
        if (!mStop && mBefore.serviceState.empty()) {
            std::string connected;
            report.getOptionalStringVal("connected", connected);
            if (const int rc = waitForBackupTask(connected)) return rc;
        }
    }
    return CLICommand::exec();
}

int BackupRunCommand::waitForBackupTask(const std::string& portalState) {
    for (FollowPacing pacing;; pacing.pause()) {
        std::string answer;
        const bool read = mConn.SendToBackService("", "/status/sync/backupTaskId", eAAPIGet, &answer) == 0;
        if (!read && mConn.exchangeBroke()) return reportFailure(mConn, answer);
        const DataSet id = read ? DataSet::fromXML(answer) : DataSet::NullDataSet;
        if (id != DataSet::NullDataSet && id.isType(DataSet::VAL) && id.value("")[0] != '\0') return 0;
        // The agent drops its backup task while the portal is out of reach
        // and sets it up again once connected: no task to wait for until then.
        if (!portalState.empty() && portalState != "Connected") {
            fputs("Backup failed: Cannot start backup (no connection to portal)\n", stderr);
            return 4;
        }
        if (pacing.elapsedMs() >= kWaitForTaskMs) {
            fputs("The backup is not set up: choose what to back up with zovractl backup-add\n", stderr);
            return 4;
        }
    }
}

int BackupRunCommand::follow(BackupConn& conn) {
    if (!mPortal) {
        fputs("The agent backs up to a backup appliance: zovractl status shows the run\n", stderr);
        return 0;
    }
    if (!mStop) return RunFollower(conn, RunFollower::Kind::Backup, mBefore).follow();
    BackupRunWatch watch(conn);
    return followStop(watch);
}

int BackupRunCommand::followStop(BackupRunWatch& watch) {
    ProgressLine line(stderr);
    for (FollowPacing pacing;; pacing.pause()) {
        BackupRunWatch::Snapshot now;
        std::string answer;
        if (!watch.read(now, answer)) {
            line.end();
            return reportFailure(mConn, answer);
        }
        if (!now.backupActive && !now.restoreActive) {
            line.end();
            // The agent stops the backup when one runs, else the restore.
            const BackupRunWatch::RunRecord& last = mBefore.backupActive ? now.lastBackup : now.lastRestore;
            puts(last.endedSince(mBefore.runsEndFrom()) ? last.result.c_str() : "Stopped");
            return 0;
        }
        line.show("Stopping...");
    }
}
