#pragma once
// "signout": detaches the device from its portal or NAS.
#include "cli/CLICommand.h"

class SignOutCommand : public CLICommand {
public:
    SignOutCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/status/agent"; }
    int resultHandler(BackupConn& conn) override;
};
