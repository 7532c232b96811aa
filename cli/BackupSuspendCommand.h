#pragma once
// "backup-suspend [--background]": suspends backups and tells the state.
#include "cli/BackupSuspendSwitch.h"

class BackupSuspendCommand : public BackupSuspendSwitch {
public:
    BackupSuspendCommand() : BackupSuspendSwitch(true, "backup-suspend", "Suspend backup process") {}
};
