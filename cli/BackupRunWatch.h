#pragma once
// What the agent's cloud backup status (/proc/backup/backupStatus) tells a
// command that starts or stops a backup or a restore: whether each is
// active, the active run's progress, whether backups are suspended, and the
// agent's record of the last backup and the last restore that ended. The
// agent writes a record (start and end times, result text and code) when a
// run ends, and rewrites its result alone when it refuses a start; it also
// replaces the record of an earlier run (the portal's copy of the history).
// A run is therefore told by its start: the record of the run a command
// started is the one whose run began after the run of the record read
// before the command's request. Borrows the command's connection;
// single-threaded.
#include "cli/BackupConn.h"

#include <string>

class BackupRunWatch {
public:
    struct RunRecord {
        std::string started;  // the agent's date-time texts; empty: none
        std::string ended;
        std::string result;
        std::string code;  // a GenericRC name
        // Completed, with or without warnings.
        bool succeeded() const { return code == "success" || code == "warning"; }
        // The record of a run that began after earlier's run (or after
        // none): not the same run's record rewritten, nor an older one.
        bool endsRunAfter(const RunRecord& earlier) const;
        // A failure written over earlier's record with no run ended: the
        // agent refused to start.
        bool refusalOver(const RunRecord& earlier) const;
    };
    struct Snapshot {
        bool backupActive = false;
        bool restoreActive = false;
        bool suspended = false;
        std::string progress;  // the active run's progress text (a restore's first)
        int percent = -1;      // -1: not reported
        long long doneBytes = -1;
        long long totalBytes = -1;
        RunRecord lastBackup;
        RunRecord lastRestore;  // only while the last restore is recent
        std::string serviceState;  // the backup service's state when it is not working
    };

    explicit BackupRunWatch(BackupConn& conn) : mConn(conn) {}
    // One read. False when the request failed; answer then holds what the
    // agent answered, if anything.
    bool read(Snapshot& snapshot, std::string& answer);
    // The active run's line: its text, then the percentage and the bytes
    // done of all, each when reported.
    static std::string progressLine(const Snapshot& snapshot);

private:
    BackupConn& mConn;
};
