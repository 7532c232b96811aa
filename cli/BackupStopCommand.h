#pragma once
// "backup-stop [--background]" (also "cancel", any letter case): stops the
// backup run and follows it to its end. Its help hides the word pattern.
#include "cli/BackupCommand.h"
#include "cli/FormatXml.h"

class BackupStopCommand : public BackupCommand {
public:
    BackupStopCommand() {
        mCmdName = word("backup-stop|cancel", true, 1, 1, "Stop backup");
        setArgtable({mCmdName, mBackground});
    }
    std::string getFormatXML() override { return FormatXml::formatStartStopBackupCmd("stopBackup"); }
    void printShortHelpStr(FILE* out) override { fprintf(out, " %s", "backup-stop [--background]\n"); }
    void printLongHelpStr(FILE* out) override {
        fprintf(out, "%s",
                "  backup-stop                              Stop backup process\n"
                "  --background                             Run the command in background\n");
    }
};
