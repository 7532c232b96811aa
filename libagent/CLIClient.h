#pragma once
// A party that uses the agent's command tree: the telnet listener, the GUI
// debug command, the template runner. CLIHandler hands every client the
// shared engine handle through SetCLIDef once the tree is ready.
//
// Threads: main loop only.
#include <string>

struct cli_def;

class CLIClient {
public:
    virtual ~CLIClient() = default;
    // The shared handle stays owned by CLIHandler.
    virtual void SetCLIDef(cli_def* cli) = 0;
    virtual std::string getName() { return ""; }
};
