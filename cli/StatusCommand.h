#pragma once
// "status": the connection, the user and the last backup, read from the
// agent's status report.
#include "cli/CLICommand.h"

#include <string>

class DataSet;

class StatusCommand : public CLICommand {
public:
    StatusCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/status/uiStatusReport"; }
    int resultHandler(BackupConn& conn) override;
    // The line the command prints about the backup from the agent's status
    // report, without its newline; empty when it prints none (not connected).
    static std::string backupLine(const DataSet& report);
    // That line for a last backup that ended with result.
    static std::string lastBackupLine(const std::string& result);
};
