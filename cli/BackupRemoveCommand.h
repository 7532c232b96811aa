#pragma once
// "backup-remove -f PATH... [--background]": excludes files and folders
// from the cloud backup's selection.
#include "cli/BackupSelectionCommand.h"

class BackupRemoveCommand : public BackupSelectionCommand {
public:
    BackupRemoveCommand()
        : BackupSelectionCommand(false, "backup-remove", "Remove files and/or folders to backup",
                                 "Path of file and/or folders to be removed") {}
};
