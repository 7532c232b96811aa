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
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

// The child's environment: this process's with the given names set. Made
// before the fork: the child of a process with threads may not allocate
// (a lock another thread held at the fork stays held, as ThreadSanitizer's
// allocator showed), so it only duplicates descriptors and execs.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
        for (char** entry = environ; *entry; ++entry) {
            bool replaced = false;
            for (const auto& named : set) replaced = replaced || names(*entry, named.first);
            if (!replaced) mEntries.emplace_back(*entry);
        }
        for (const auto& [name, value] : set) mEntries.push_back(name + "=" + value);
        for (auto& entry : mEntries) mPointers.push_back(entry.data());
        mPointers.push_back(nullptr);
    }
    char** envp() { return mPointers.data(); }

private:
    static bool names(const char* entry, const std::string& name) {
        return strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
    }

    std::vector<std::string> mEntries;
    std::vector<char*> mPointers;
};

// A command's path as execvp would find it, looked up before the fork.
inline std::string commandPath(const std::string& command) {
    if (command.find('/') != std::string::npos) return command;
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (size_t from = 0;;) {
        const size_t to = folders.find(':', from);
        const std::string folder = folders.substr(from, to == std::string::npos ? std::string::npos : to - from);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + command;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (to == std::string::npos) return command;
        from = to + 1;
    }
}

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
    all[0] = commandPath(all[0]);
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildEnvironment environment({{"ZOVRA_API_SOCKET", socketPath}});
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), environment.envp());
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
    ChildEnvironment environment({{"ZOVRA_API_SOCKET", socketPath}, {"TERM", "xterm"}});
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execve(argv[0], argv.data(), environment.envp());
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
