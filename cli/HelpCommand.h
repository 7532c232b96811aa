#pragma once
// "--help": chosen so that the frame prints the general help with
// descriptions; sends nothing.
#include "cli/CLICommand.h"

class HelpCommand : public CLICommand {
public:
    HelpCommand();
    std::string getFormatXML() override { return ""; }
    std::string getPath() override { return ""; }
    int exec() override { return 0; }
};
