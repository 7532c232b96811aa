#pragma once
// "backup-start [--background]": starts a backup run and follows it.
#include "cli/BackupCommand.h"
#include "cli/FormatXml.h"

class BackupStartCommand : public BackupCommand {
public:
    BackupStartCommand() {
        mCmdName = word("backup-start", false, 1, 1, "Start backup");
        setArgtable({mCmdName, mBackground});
    }
    std::string getFormatXML() override { return FormatXml::formatStartStopBackupCmd("startBackup"); }
};
