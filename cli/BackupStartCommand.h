#pragma once
// "backup-start [--background]": starts a backup run and follows it to its
// end.
#include "cli/BackupRunCommand.h"

class BackupStartCommand : public BackupRunCommand {
public:
    BackupStartCommand() : BackupRunCommand(false, "backup-start", false, "Start backup") {}
};
