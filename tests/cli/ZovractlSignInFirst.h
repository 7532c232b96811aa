#pragma once
// What each zovractl command that needs a sign-in tells a device that is not
// signed in (never, or no longer): nothing on standard output, the reason on
// standard error, exit status 4. folder: an existing folder for the
// commands that take one.
#include "tests/cli/ZovractlRunner.h"

#include <string>
#include <vector>

inline void expectEveryCommandAsksForASignIn(const std::string& socketPath, const std::string& folder) {
    const std::string signInFirst = "Not signed in: sign in with zovractl signin first\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"signout"}, "Not signed in: nothing to sign out of\n"},
        {{"backup-add", "-f", folder}, signInFirst},
        {{"backup-remove", "-f", folder}, signInFirst},
        {{"backup-start"}, signInFirst},
        {{"backup-start", "--background"}, signInFirst},
        {{"backup-stop"}, signInFirst},
        {{"backup-stop", "--background"}, signInFirst},
        {{"backup-suspend"}, signInFirst},
        {{"backup-unsuspend"}, signInFirst},
        {{"backup-suspend", "--background"}, signInFirst},
        {{"sync-add", "-f", folder}, signInFirst},
        {{"sync-remove", "-f", folder}, signInFirst},
        {{"sync-start"}, signInFirst},
        {{"sync-start", "--name", "Docs"}, signInFirst},
        {{"sync-stop"}, signInFirst},
        {{"sync-stop", "--name", "Docs"}, signInFirst},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = runZovractl(c.args, socketPath);
        std::string line;
        for (const auto& arg : c.args) line += arg + " ";
        EXPECT_EQ("", result.out) << line;
        EXPECT_EQ(c.err, result.err) << line;
        EXPECT_EQ(4, result.exit) << line;
    }
}
