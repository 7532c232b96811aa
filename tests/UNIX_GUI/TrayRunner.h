#pragma once
// Runs the built zovra-tray as a child in the test's environment: its
// standard output and exit status; standard error is Qt's and not read.
#include "tests/support/SourceTree.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

struct TrayRun {
    std::string out;
    int exit = -1;
};

inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline TrayRun runTray(const std::vector<std::string>& args) {
    std::string command = shellQuoted(builtPath(ZOVRA_TRAY_BIN));
    for (const std::string& arg : args) command += " " + shellQuoted(arg);
    command += " 2>/dev/null";
    TrayRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

