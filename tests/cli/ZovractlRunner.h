#pragma once
// Runs the built zovractl as a child with the agent socket the test names
// and collects its standard output, standard error and exit status apart.
// Standard input is a pipe holding `input`, then closed. Or runs it on a new
// terminal, whose whole output lands in `out` (the terminal turns "\n" into
// "\r\n").
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

struct ZovractlResult {
    std::string out;
    std::string err;
    int exit = -1;
};

// cwd: the child's working folder, when given; wrapper: a command that
// runs zovractl (for another user), when given.
inline ZovractlResult runZovractl(const std::vector<std::string>& args, const std::string& socketPath,
                                  const std::string& input = "", const std::string& cwd = "",
                                  const std::vector<std::string>& wrapper = {}) {
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    std::vector<std::string> all = wrapper;
    all.push_back(builtPath(ZOVRACTL_BIN));
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        setenv("ZOVRA_API_SOCKET", socketPath.c_str(), 1);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "input";
    close(in[1]);
    ZovractlResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 1000) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (open > 0) {
        ADD_FAILURE() << "zovractl did not end";
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Types keys once the terminal showed prompt (none: nothing is typed).
inline ZovractlResult runZovractlOnTerminal(const std::vector<std::string>& args, const std::string& socketPath,
                                            const std::string& keys = "", const std::string& prompt = "") {
    std::vector<std::string> all{builtPath(ZOVRACTL_BIN)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        setenv("ZOVRA_API_SOCKET", socketPath.c_str(), 1);
        setenv("TERM", "xterm", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ZovractlResult result;
    bool typed = prompt.empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 1000) <= 0) continue;
        char buffer[1024];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<size_t>(n));
        if (!typed && result.out.find(prompt) != std::string::npos) {
            typed = write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
            EXPECT_TRUE(typed);
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
