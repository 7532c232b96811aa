/*
 * Builds one shell command line from quoted words, reads its standard output through a pipe and
 * its standard error through a temporary file, and returns both with the exit status once the
 * command has ended.
 */
#pragma once
// Runs the built zovra-tray as a child in the test's environment: its
// standard output, what Qt wrote on its standard error, and its exit status.
#include "tests/support/SourceTree.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct TrayRun {
    std::string out;
    std::string err;
    // Stays -1 when the error file or the pipe cannot be made, or when the command did not exit
    // normally.
    int exit = -1;
};

inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    // A single quote closes the quoting, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline TrayRun runTray(const std::vector<std::string>& args) {
    std::string command = shellQuoted(builtPath(ZOVRA_TRAY_BIN));
    for (const std::string& arg : args) command += " " + shellQuoted(arg);
    char errPath[] = "/tmp/zovra-tray-err-XXXXXX";
    TrayRun run;
    const int errFd = ::mkstemp(errPath);
    if (errFd < 0) return run;
    ::close(errFd);
    // popen carries standard output only, so the errors go to a file, read after pclose has
    // waited.
    command += " 2>" + shellQuoted(errPath);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
        const int status = pclose(pipe);
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream err(errPath);
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    ::unlink(errPath);
    return run;
}

