#pragma once
// The base of "backup-start" and "backup-stop" (also "cancel"): sends the
// start or the stop and, unless "--background" was given, follows the cloud
// backup through the agent's backup status until the run the command
// started, or the one it stopped, has ended (RunFollower tells the run the
// command started by its end). The progress line goes to standard error; a run's result to
// standard output when it completed, else to standard error with code 4.
// Runs to a backup appliance are not followed (the agent keeps no such
// record of them): the command says so and ends once the agent accepted.
#include "cli/BackupCommand.h"
#include "cli/BackupRunWatch.h"

class BackupRunCommand : public BackupCommand {
public:
    std::string getFormatXML() override;

protected:
    BackupRunCommand(bool stop, const char* pattern, bool anyCase, const char* glossary);
    // Reads the state before the request; refuses, also in the background,
    // a start or a stop while backups are suspended, a start with nothing
    // to back up or no portal to reach, and a stop while nothing runs.
    int execSignedIn(const DataSet& report) override;
    int follow(BackupConn& conn) override;

private:
    // Waits for the agent's backup task (none before anything is selected,
    // and none for a moment after the selection changed, when a start would
    // be lost); 0 once it is there, else the result code. portalState is the
    // status report's connection state.
    int waitForBackupTask(const std::string& portalState);
    int followStop(BackupRunWatch& watch);

    bool mStop;
    bool mPortal = false;
    BackupRunWatch::Snapshot mBefore;
};
