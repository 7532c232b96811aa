#pragma once
// "gui-access --all | --localhost": whether the agent's web pages answer
// other hosts. The older words "guiAccessAll" and "guiAccessLocalHostOnly"
// carry their option.
#include "cli/CLICommand.h"

class GuiAccessAllCommand : public CLICommand {
public:
    GuiAccessAllCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/config/agent/http/localHostOnly"; }
    int resultHandler(BackupConn& conn) override;
    int validateArgs(int argc, char** argv) override;
    int exec() override { return CLICommand::exec(eAAPISet); }
    void printShortHelpStr(FILE* out) override;
    void printLongHelpStr(FILE* out) override;

private:
    arg_lit* mAll;
    arg_lit* mLocalhost;
};
