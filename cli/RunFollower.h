#pragma once
// Follows the backup or restore run a command has just had the agent start,
// through the agent's backup status, until the agent records that run's
// end: a progress line on standard error meanwhile, then the run's result
// on standard output when it completed (with or without warnings), else on
// standard error. The run is the first whose record ends past the ones read
// before the request (BackupRunWatch::readBeforeRequest). A backup's end is
// told once the agent's status report, which "status" reads, tells it too.
// Borrows the command's connection; single-threaded.
#include "cli/BackupRunWatch.h"

class RunFollower {
public:
    enum class Kind { Backup, Restore };
    RunFollower(BackupConn& conn, Kind kind, const BackupRunWatch::Snapshot& before)
        : mConn(conn), mKind(kind), mBefore(before) {}
    // 0 when the run completed; 4 when it failed, was refused or did not
    // start; 5 when the agent could not be read.
    int follow();

private:
    const BackupRunWatch::RunRecord& record(const BackupRunWatch::Snapshot& snapshot) const;
    bool runs(const BackupRunWatch::Snapshot& snapshot) const;
    void awaitStatusReport(const BackupRunWatch::RunRecord& ended);
    const char* noun() const { return mKind == Kind::Backup ? "Backup" : "Restore"; }

    BackupConn& mConn;
    Kind mKind;
    BackupRunWatch::Snapshot mBefore;
};
