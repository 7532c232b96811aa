#pragma once
// One accepted telnet connection: its own engine client over the shared
// command tree, fed one byte per readable event. It deletes itself when the
// user quits or the peer goes away, which ends the client and its session.
// A link that speaks HTTP (a web page's form posted by a browser) is closed
// at its first such line, before the line is taken, and traced as an attack.
//
// Threads: main loop only. Create with create(); never delete from outside.
#include "libagent/EventHandler.h"

#include <string>

struct cli_def;

class CLIClientHandler : public EventHandler {
public:
    // Takes the descriptor; null (descriptor closed) when the client could
    // not be set up.
    static CLIClientHandler* create(cli_def* shared, int fd, const std::string& address);

    void handleEvents() override;

private:
    CLIClientHandler(cli_def* shared, int fd);
    ~CLIClientHandler() override;

    cli_def* mCLIDef;
};
