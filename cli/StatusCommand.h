#pragma once
// "status": the connection, the user and the last backup, read from the
// agent's status report.
#include "cli/CLICommand.h"

class StatusCommand : public CLICommand {
public:
    StatusCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/status/uiStatusReport"; }
    int resultHandler(BackupConn& conn) override;
};
