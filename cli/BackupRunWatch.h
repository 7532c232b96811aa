#pragma once
// What the agent's cloud backup status (/proc/backup/backupStatus) tells a
// command that starts or stops a run: whether a backup or a restore is
// active, the active run's progress, whether backups are suspended, and the
// record of the last run that ended. The agent writes that record (start
// and end times, result text and code) when a run ends, so a record other
// than the one read before the command's request belongs to a run that
// ended since. Borrows the command's connection; single-threaded.
#include "cli/BackupConn.h"

#include <string>

class BackupRunWatch {
public:
    struct Snapshot {
        bool backupActive = false;
        bool restoreActive = false;
        bool suspended = false;
        std::string progress;  // the active run's progress text
        int percent = -1;      // -1: not reported
        long long sentBytes = -1;
        long long bytesToSend = -1;
        std::string lastRun;  // the last ended run's record in one text; empty: none
        std::string lastResult;
        bool lastSucceeded = false;  // completed, with or without warnings
        std::string serviceState;    // the backup service's state when it is not working
    };

    explicit BackupRunWatch(BackupConn& conn) : mConn(conn) {}
    // One read. False when the request failed; answer then holds what the
    // agent answered, if anything.
    bool read(Snapshot& snapshot, std::string& answer);
    // The active run's line: its text, then the percentage and the bytes
    // sent of those to send, each when reported.
    static std::string progressLine(const Snapshot& snapshot);

private:
    BackupConn& mConn;
};
