#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : mPid(-1), mOutput(-1) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    mPid = fork();
    if (mPid < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        throw std::runtime_error("fork failed");
    }
    if (mPid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(pipeEnds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    mOutput = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
    close(mOutput);
}

std::string ChildProcess::readLine(int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            std::string line = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no line from " + std::to_string(mPid));
        pollfd waiter{mOutput, POLLIN, 0};
        if (poll(&waiter, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        ssize_t n = read(mOutput, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("child " + std::to_string(mPid) + " ended without a line");
        mPending.append(buffer, static_cast<size_t>(n));
    }
}
