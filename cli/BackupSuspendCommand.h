#pragma once
// "backup-suspend [--background]": suspends backups and tells the state.
#include "cli/BackupCommand.h"
#include "cli/FormatXml.h"

class BackupSuspendCommand : public BackupCommand {
public:
    BackupSuspendCommand() {
        mCmdName = word("backup-suspend", false, 1, 1, "Suspend backup process");
        setArgtable({mCmdName, mBackground});
    }
    std::string getFormatXML() override { return FormatXml::formatSuspendBackupCmd("true"); }
};
