#pragma once
// What the agent's cloud backup status (/proc/backup/backupStatus) tells a
// command that starts or stops a backup or a restore: whether each is
// active, the active run's progress, whether backups are suspended, and the
// agent's record of the last backup and the last restore that ended. The
// agent writes a record (start and end times, result text and code) when a
// run ends, and rewrites its result alone when it refuses a start; it also
// replaces the record of an earlier run (the portal's copy of the history,
// which starts the run when its snapshot opened). Its times have whole
// seconds, so two runs within one second leave the same record: a run is
// told by its end instead, read on the agent's clock that the status also
// reports. The command asks for its run only once that clock has passed the
// end of every record read before the request (readBeforeRequest); the
// record of its run is then the first that ends in that second or later.
// Borrows the command's connection; single-threaded.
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
        // Ended in that second of the agent's clock or later.
        bool endedSince(long long second) const;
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
        std::string agentTime;     // the agent's clock when it answered; empty: not reported
        // The first second in which a run asked for after this read ends:
        // past every end recorded here, and not before the agent's clock.
        long long runsEndFrom() const;
    };

    explicit BackupRunWatch(BackupConn& conn) : mConn(conn) {}
    // One read. False when the request failed; answer then holds what the
    // agent answered, if anything.
    bool read(Snapshot& snapshot, std::string& answer);
    // The read a command takes before it asks for a run: read again a
    // second later while the agent's clock still reads the second of an end
    // recorded, so that the run asked for ends later than every record read.
    bool readBeforeRequest(Snapshot& snapshot, std::string& answer);
    // The active run's line: its text, then the percentage and the bytes
    // done of all, each when reported.
    static std::string progressLine(const Snapshot& snapshot);

private:
    BackupConn& mConn;
};
