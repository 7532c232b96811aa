#pragma once
// "backup-stop [--background]" (also "cancel", any letter case): stops the
// running backup or restore and follows it to its end. Its help hides the
// word pattern.
#include "cli/BackupRunCommand.h"

class BackupStopCommand : public BackupRunCommand {
public:
    BackupStopCommand() : BackupRunCommand(true, "backup-stop|cancel", true, "Stop backup") {}
    void printShortHelpStr(FILE* out) override { fprintf(out, " %s", "backup-stop [--background]\n"); }
    void printLongHelpStr(FILE* out) override {
        fprintf(out, "%s",
                "  backup-stop                              Stop backup process\n"
                "  --background                             Run the command in background\n");
    }
};
