#include "cli/RunFollower.h"

#include "cli/CLICommand.h"
#include "cli/FollowPacing.h"
#include "cli/FormatXml.h"
#include "cli/ProgressLine.h"
#include "cli/StatusCommand.h"
#include "db/DataSet.h"

namespace {

// How long the polls may go without the run showing up before it counts as
// not started, and with nothing running after it ran before it counts as
// gone without a record.
constexpr unsigned kQuietToStartMs = 4000;
constexpr unsigned kQuietToRecordMs = 9000;
// The agent keeps its status report for the second of its clock in which it
// built it: one built before the run's record tells the earlier run until
// that second has passed. The bound holds only for a clock set back.
constexpr unsigned kReportTurnsMs = 3000;

}  // namespace

const BackupRunWatch::RunRecord& RunFollower::record(const BackupRunWatch::Snapshot& snapshot) const {
    return mKind == Kind::Backup ? snapshot.lastBackup : snapshot.lastRestore;
}

bool RunFollower::runs(const BackupRunWatch::Snapshot& snapshot) const {
    return mKind == Kind::Backup ? snapshot.backupActive : snapshot.restoreActive;
}

void RunFollower::awaitStatusReport(const BackupRunWatch::RunRecord& ended) {
    if (mKind != Kind::Backup) return;  // status tells no restore
    const std::string told = StatusCommand::lastBackupLine(ended.result);
    for (FollowPacing pacing;; pacing.pause()) {
        const bool last = pacing.elapsedMs() >= kReportTurnsMs;
        std::string answer;
        // The run's result is known: a report that cannot be read changes nothing.
        if (mConn.SendToBackService(FormatXml::formatStatusReport(), "/status/uiStatusReport", eAAPIExec, &answer) != 0)
            return;
        const std::string line = StatusCommand::backupLine(DataSet::fromXML(answer));
        if (line.empty() || line == told || last) return;
    }
}

int RunFollower::follow() {
    BackupRunWatch watch(mConn);
    ProgressLine line(stderr);
    const long long endsFrom = mBefore.runsEndFrom();
    FollowPacing pacing;
    bool seen = false;
    bool quiet = false;  // since quietFromMs
    unsigned quietFromMs = 0;
    for (;;) {
        BackupRunWatch::Snapshot now;
        std::string answer;
        if (!watch.read(now, answer)) {
            line.end();
            return CLICommand::reportFailure(mConn, answer);
        }
        const BackupRunWatch::RunRecord& last = record(now);
        if (last.endedSince(endsFrom)) {
            awaitStatusReport(last);
            line.end();
            if (last.succeeded()) {
                printf("%s\n", last.result.c_str());
                return 0;
            }
            fprintf(stderr, "%s failed: %s\n", noun(), last.result.c_str());
            return 4;
        }
        if (!seen && last.refusalOver(record(mBefore))) {
            line.end();
            fprintf(stderr, "%s failed: %s\n", noun(), last.result.c_str());
            return 4;
        }
        if (!quiet) quietFromMs = pacing.elapsedMs();
        quiet = true;
        if (runs(now)) {
            seen = true;
            quiet = false;
            line.show(BackupRunWatch::progressLine(now));
        } else if (mKind == Kind::Restore && !seen && now.backupActive) {
            // The agent starts a restore once the backup that runs has ended.
            quiet = false;
            line.show("Waiting for the backup to end...");
        } else if (pacing.elapsedMs() - quietFromMs >= (seen ? kQuietToRecordMs : kQuietToStartMs)) {
            line.end();
            if (seen)
                fprintf(stderr, "%s failed: the run ended without recording a result\n", noun());
            else if (!now.serviceState.empty())
                fprintf(stderr, "The %s did not start: %s\n", mKind == Kind::Backup ? "backup" : "restore",
                        now.serviceState.c_str());
            else
                fprintf(stderr, "The %s did not start\n", mKind == Kind::Backup ? "backup" : "restore");
            return 4;
        }
        pacing.pause();
    }
}
