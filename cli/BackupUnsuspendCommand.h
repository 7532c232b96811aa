#pragma once
// "backup-unsuspend [--background]": resumes backups and tells the state.
#include "cli/BackupSuspendSwitch.h"

class BackupUnsuspendCommand : public BackupSuspendSwitch {
public:
    BackupUnsuspendCommand() : BackupSuspendSwitch(false, "backup-unsuspend", "Unsuspend backup process") {}
};
