#include "cli/BackupRunCommand.h"

#include "cli/FormatXml.h"
#include "cli/ProgressLine.h"
#include "cli/SignInState.h"
#include "db/DataSet.h"

#include <unistd.h>

namespace {

// Polls without the run showing up before it counts as not started, and
// polls with nothing running after it ran before it counts as gone without
// a record.
constexpr int kPollsToStart = 5;
constexpr int kPollsToRecord = 10;
// Polls for the agent's backup task, which a change of the selection sets
// up again a moment after the change was answered.
constexpr int kPollsForTask = 10;

}  // namespace

BackupRunCommand::BackupRunCommand(bool stop, const char* pattern, bool anyCase, const char* glossary)
    : mStop(stop) {
    mCmdName = word(pattern, anyCase, 1, 1, glossary);
    setArgtable({mCmdName, mBackground});
}

std::string BackupRunCommand::getFormatXML() {
    return FormatXml::formatStartStopBackupCmd(mStop ? "stopBackup" : "startBackup");
}

void BackupRunCommand::pause() { usleep(1000000); }

int BackupRunCommand::exec() {
    if (isBackground()) return CLICommand::exec();
    std::string answer;
    if (mConn.SendToBackService(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", eAAPIExec, &answer) != 0)
        return reportFailure(mConn, answer);
    const DataSet report = DataSet::fromXML(answer);
    if (SignInState::signedOut(report)) {
        SignInState::tellSignInFirst();
        return 4;
    }
    std::string serverType;
    report.getOptionalStringVal("serverType", serverType);
    mPortal = serverType == "portal";
    if (mPortal) {
        BackupRunWatch watch(mConn);
        if (!watch.read(mBefore, answer)) return reportFailure(mConn, answer);
        if (mBefore.suspended) {
            fprintf(stderr, "Failed: Backup is suspended, can't %s\n", typedWord().c_str());
            return 4;
        }
        if (mStop && !mBefore.backupActive && !mBefore.restoreActive) {
            fputs("No backup or restore is running\n", stderr);
            return 4;
        }
        if (!mStop && mBefore.serviceState.empty()) {
            if (const int rc = waitForBackupTask()) return rc;
        }
    }
    return CLICommand::exec();
}

int BackupRunCommand::waitForBackupTask() {
    for (int poll = 1;; ++poll) {
        std::string answer;
        const bool read = mConn.SendToBackService("", "/status/sync/backupTaskId", eAAPIGet, &answer) == 0;
        if (!read && mConn.exchangeBroke()) return reportFailure(mConn, answer);
        const DataSet id = read ? DataSet::fromXML(answer) : DataSet::NullDataSet;
        if (id != DataSet::NullDataSet && id.isType(DataSet::VAL) && id.value("")[0] != '\0') return 0;
        if (poll == kPollsForTask) {
            fputs("The backup is not set up: choose what to back up with zovractl backup-add\n", stderr);
            return 4;
        }
        pause();
    }
}

int BackupRunCommand::follow(BackupConn& conn) {
    if (!mPortal) {
        fputs("The agent backs up to a backup appliance: zovractl status shows the run\n", stderr);
        return 0;
    }
    BackupRunWatch watch(conn);
    return mStop ? followStop(watch) : followStart(watch);
}

int BackupRunCommand::followStart(BackupRunWatch& watch) {
    ProgressLine line(stderr);
    bool seen = false;
    int quiet = 0;
    for (;;) {
        BackupRunWatch::Snapshot now;
        std::string answer;
        if (!watch.read(now, answer)) {
            line.end();
            return reportFailure(mConn, answer);
        }
        if (!now.lastRun.empty() && now.lastRun != mBefore.lastRun) {
            line.end();
            if (now.lastSucceeded) {
                printf("%s\n", now.lastResult.c_str());
                return 0;
            }
            fprintf(stderr, "Backup failed: %s\n", now.lastResult.c_str());
            return 4;
        }
        if (now.backupActive) {
            seen = true;
            quiet = 0;
            line.show(BackupRunWatch::progressLine(now));
        } else if (++quiet == (seen ? kPollsToRecord : kPollsToStart)) {
            line.end();
            if (seen)
                fputs("Backup failed: the run ended without recording a result\n", stderr);
            else if (!now.serviceState.empty())
                fprintf(stderr, "The backup did not start: %s\n", now.serviceState.c_str());
            else
                fputs("The backup did not start\n", stderr);
            return 4;
        }
        pause();
    }
}

int BackupRunCommand::followStop(BackupRunWatch& watch) {
    ProgressLine line(stderr);
    for (;;) {
        BackupRunWatch::Snapshot now;
        std::string answer;
        if (!watch.read(now, answer)) {
            line.end();
            return reportFailure(mConn, answer);
        }
        if (!now.backupActive && !now.restoreActive) {
            line.end();
            puts(!now.lastRun.empty() && now.lastRun != mBefore.lastRun ? now.lastResult.c_str() : "Stopped");
            return 0;
        }
        line.show("Stopping...");
        pause();
    }
}
