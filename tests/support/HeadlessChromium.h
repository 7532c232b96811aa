#pragma once
// How the tests open one page in headless Chromium as a visitor would: a
// profile of its own, no background traffic, everything it prints in
// outputFile, and killed outright when the test is done with it.
#include "tests/support/ChildProcess.h"

#include <csignal>
#include <string>

inline ChildProcess::Launch headlessChromium(const std::string& profileDir, const std::string& url,
                                             const std::string& outputFile) {
    ChildProcess::Launch launch;
    launch.argv = {"/usr/bin/chromium",
                   "--headless",
                   "--no-sandbox",
                   "--disable-gpu",
                   "--disable-quic",
                   "--no-first-run",
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--user-data-dir=" + profileDir,
                   url};
    launch.outputFile = outputFile;
    launch.stopSignal = SIGKILL;
    return launch;
}
