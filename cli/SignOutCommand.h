#pragma once
// "signout": detaches the device from its portal or NAS.
#include "cli/CLICommand.h"

class SignOutCommand : public CLICommand {
public:
    SignOutCommand();
    // Refuses when the agent names no server: the agent would answer a
    // sign-out of nothing as done.
    int exec() override;
    std::string getFormatXML() override;
    std::string getPath() override { return "/status/agent"; }
    // Ends once the agent's status report shows the device signed out: the
    // agent answers the sign-out before its report does, and a command run
    // right after would still find the device signed in.
    int resultHandler(BackupConn& conn) override;
};
