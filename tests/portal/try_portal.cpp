// The test portal as a place to try the agent by hand (scripts/zovra try):
// started with its own certificates and name service, an account and the
// routes a portal answers, it prints the environment an agent needs to reach
// it ("NAME=VALUE" lines, then "ready") and serves until SIGINT or SIGTERM,
// when it stops and removes everything it made. The account has backup and
// two-way sync, and the portal pulls the device's changes of every folder
// its sync sessions name, as a real portal does.
//
//   zovra-try-portal FOLDER USER PASSWORD DEVICE
//
// FOLDER receives the agent's resolv.conf and "portal.sock", a link to the
// portal's control socket, through which a person or a test reads what the
// portal holds. Test equipment: never shipped.
#include "tests/support/AgentPortal.h"
#include "tests/support/TestPortal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FOLDER USER PASSWORD DEVICE\n", argv[0]);
        return 2;
    }
    // Taken by sigwait below, so that the portal's destructors run.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        TestPortal portal;
        AgentPortal link(portal);
        TestPortal::Account account;
        account.user = argv[2];
        account.password = argv[3];
        account.device = argv[4];
        account.secret = std::string(argv[4]) + "-secret";
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud Backup", "Cloud folders"});
        portal.account(account);
        // A new folder: its backup history is what the portal's store holds.
        portal.command({{"cmd", "folder"}, {"device", argv[4]}, {"folder", JsonValue::Object{{"folderID", 1}}}});
        // A server that has no service record is asked what it is.
        TestPortal::Route serverType;
        serverType.path = "/config/serverType";
        serverType.body = "<val>portal</val>";
        portal.route(serverType);
        portal.command({{"cmd", "sync_relay"}, {"devices", JsonValue::Array{std::string(argv[4])}}});
        const std::string control = std::string(argv[1]) + "/portal.sock";
        if (::symlink(portal.controlSocket().c_str(), control.c_str()) != 0)
            throw std::runtime_error(control + ": " + std::strerror(errno));
        for (const auto& variable : link.environment(argv[1]))
            std::printf("%s=%s\n", variable.first.c_str(), variable.second.c_str());
        std::printf("ready\n");
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zovra-try-portal: %s\n", e.what());
        return 1;
    }
    return 0;
}
