#pragma once
// "--version" or "about": prints the program's version without asking the
// agent.
#include "cli/CLICommand.h"

class VersionCommand : public CLICommand {
public:
    VersionCommand();
    std::string getFormatXML() override { return ""; }
    std::string getPath() override { return ""; }
    int validateArgs(int argc, char** argv) override;
    int exec() override;

private:
    arg_lit* mVersion;
    arg_rex* mAbout;
};
