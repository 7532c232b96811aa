#pragma once
// "dbg [levels…]": sets the agent's debug level from level texts, which the
// agent reads, or shows the current one.
#include "cli/CLICommand.h"

class DbgCommand : public CLICommand {
public:
    DbgCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/device"; }
    int resultHandler(BackupConn& conn) override;

private:
    arg_str* mLevels;
};
