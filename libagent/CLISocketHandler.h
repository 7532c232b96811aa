#pragma once
// The telnet command line's listener: a TCP socket on the main loop whose
// every accepted connection becomes a CLIClientHandler over the shared
// command tree. Without a bound descriptor (bind failed) it stays inert.
//
// Threads: main loop only. Owned by CLIHandler's client list; accepted
// connections own themselves and outlive the listener.
#include "libagent/CLIClient.h"
#include "libagent/EventHandler.h"

#include <string>

class CLISocketHandler : public CLIClient, public EventHandler {
public:
    CLISocketHandler(const char* address, int port, const std::string& name);
    ~CLISocketHandler() override;

    void SetCLIDef(cli_def* cli) override { mCLIDef = cli; }
    std::string getName() override { return mName; }
    void handleEvents() override;

    // The bound port, or -1 without a listening socket.
    int getPort() const;

private:
    int mListenFd = -1;
    cli_def* mCLIDef = nullptr;
    std::string mName;
};
