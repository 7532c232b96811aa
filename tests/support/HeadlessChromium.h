#pragma once
// How the tests open one page in headless Chromium as a visitor would: a
// profile of its own, no background traffic, no name look-ups (the tests'
// pages are on loopback addresses; any other name fails at once instead of
// being asked of the machine's name server), everything it prints in
// outputFile, and killed outright when the test is done with it. Its
// temporary folder is the one that holds the profile, so what a killed
// browser leaves (its singleton socket folder) goes with the test's folder
// instead of piling up in /tmp.
#include "tests/support/ChildProcess.h"

#include <csignal>
#include <filesystem>
#include <string>

// Chromium's rules apply to address literals too, so loopback is let through.
inline constexpr char kNoNameLookups[] =
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost";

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
                   kNoNameLookups,
                   "--user-data-dir=" + profileDir,
                   url};
    launch.setEnv["TMPDIR"] = std::filesystem::path(profileDir).parent_path().string();
    // Its crash database goes below the configuration folder whatever the
    // profile, which is ~/.config unless this says otherwise.
    launch.setEnv["XDG_CONFIG_HOME"] = launch.setEnv["TMPDIR"];
    launch.outputFile = outputFile;
    launch.stopSignal = SIGKILL;
    return launch;
}
