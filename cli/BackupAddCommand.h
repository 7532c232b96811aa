#pragma once
// "backup-add -f PATH... [--background]": adds files and folders to the
// cloud backup's selection.
#include "cli/BackupSelectionCommand.h"

class BackupAddCommand : public BackupSelectionCommand {
public:
    BackupAddCommand()
        : BackupSelectionCommand(true, "backup-add", "Add files and/or folders to backup",
                                 "Path of files and/or folders to be added") {}
};
