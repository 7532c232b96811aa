#pragma once
// "settings re-auth": one of the portal connection's re-authentication
// timers, in seconds or "never".
#include "cli/CLICommand.h"

class SettingsCommand : public CLICommand {
public:
    SettingsCommand();
    std::string getFormatXML() override;
    std::string getPath() override;
    int resultHandler(BackupConn& conn) override;
    int validateArgs(int argc, char** argv) override;
    int exec() override { return CLICommand::exec(eAAPISet); }

private:
    arg_rex* timerOption(const char* name, const char* glossary);

    arg_rex* mSubCommand;
    arg_rex* mSignout;
    arg_rex* mNetworkLoss;
    arg_rex* mTimer;
    std::string mBody;
};
