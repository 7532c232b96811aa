#pragma once
// The command line on the process's own terminal. Either driven by the
// console thread (CLIHandler::startConsoleThread), which reads raw
// characters itself, or registered with the main loop, where end of input
// or quitting stops the loop and so the agent.
//
// Threads: the thread that drives it; the engine is not locked, so the
// agent does not start it next to the main loop.
#include "libagent/EventHandler.h"

#include <cstdio>

struct cli_def;

class CLIConsoleHandler : public EventHandler {
public:
    // Input descriptor and output stream default to the process's own.
    explicit CLIConsoleHandler(cli_def* shared, int inFd = 0, FILE* out = stdout);
    ~CLIConsoleHandler() override;

    bool isReady() const { return mReady; }
    // Prints whatever prompt is due; call before reading each character.
    void prepare();
    // One character; CLI_QUIT when the client is done.
    int feed(unsigned char ch);
    void handleEvents() override;
    int inputFd() const { return mInFd; }

private:
    cli_def* mCLIDef;
    int mInFd;
    bool mReady = false;
};
