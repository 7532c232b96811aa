#pragma once
// "backup-unsuspend [--background]": resumes backups and tells the state.
#include "cli/BackupCommand.h"
#include "cli/FormatXml.h"

class BackupUnsuspendCommand : public BackupCommand {
public:
    BackupUnsuspendCommand() {
        mCmdName = word("backup-unsuspend", false, 1, 1, "Unsuspend backup process");
        setArgtable({mCmdName, mBackground});
    }
    std::string getFormatXML() override { return FormatXml::formatSuspendBackupCmd("false"); }
};
