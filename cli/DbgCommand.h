#pragma once
// "dbg [levels…]": sets the agent's debug level from level texts, which the
// agent reads, and shows the level then in effect; without levels it shows
// the current one.
#include "cli/CLICommand.h"

class DbgCommand : public CLICommand {
public:
    DbgCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/device"; }
    int resultHandler(BackupConn& conn) override;

private:
    // Prints the level of a getCurrentLogLevel answer.
    static int printLevel(const std::string& answer);
    arg_str* mLevels;
};
