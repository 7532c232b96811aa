#pragma once
// The telnet command line's listener: a TCP socket on the main loop whose
// every accepted connection becomes a CLIClientHandler over the shared
// command tree. Without a bound descriptor (bind failed) it stays inert.
// The command line runs with full permission, so only root and members of
// the admitted group (by the account database) get a session; the peer's
// user is the owner of its socket as the kernel records it. Others are told
// so and disconnected.
//
// Threads: main loop only. Owned by CLIHandler's client list; accepted
// connections own themselves and outlive the listener.
#include "libagent/CLIClient.h"
#include "libagent/EventHandler.h"

#include <string>

class CLISocketHandler : public CLIClient, public EventHandler {
public:
    // group: the group whose members are admitted besides root ("": root only).
    CLISocketHandler(const char* address, int port, const std::string& name,
                     const std::string& group = "");
    ~CLISocketHandler() override;

    void SetCLIDef(cli_def* cli) override { mCLIDef = cli; }
    std::string getName() override { return mName; }
    void handleEvents() override;

    // The bound port, or -1 without a listening socket.
    int getPort() const;

    static const char* const kRefusal;

private:
    bool admitPeer(int fd);

    int mListenFd = -1;
    cli_def* mCLIDef = nullptr;
    std::string mName;
    std::string mGroup;
};
