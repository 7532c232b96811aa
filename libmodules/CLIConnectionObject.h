#pragma once
// Something a command-line client keeps open on behalf of its user (held
// by its DBCLICtx and deleted with it). Main loop only.
#include <string>

struct cli_def;

class CLIConnectionObject {
public:
    virtual ~CLIConnectionObject() = default;
    // The client the object belongs to.
    virtual cli_def* getCLIDef() = 0;
    virtual std::string getType() = 0;
};
