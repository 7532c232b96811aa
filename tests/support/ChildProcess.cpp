/*
 * Starts a program by fork and exec, with its output going to a pipe or a file, and sees to its
 * end. What the child needs is built before the fork; the parent then reads whole lines through
 * readLine() and collects the exit status through waitExit(). Once the status is collected,
 * mReaped keeps every later call away from the pid.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/Eventually.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {
// A name in setEnv loses its inherited entry and is added once with the new value. setEnv also
// wins over unsetEnv: a name in both ends up set.
std::vector<std::string> childEnvironment(const ChildProcess::Launch& launch) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (launch.setEnv.count(name) ||
            std::find(launch.unsetEnv.begin(), launch.unsetEnv.end(), name) != launch.unsetEnv.end())
            continue;
        env.push_back(entry);
    }
    for (const auto& e : launch.setEnv) env.push_back(e.first + "=" + e.second);
    return env;
}

// The pointers borrow from texts, which must stay alive and unchanged until exec. The closing null
// marks the end of the array for exec.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

ChildProcess::Launch piped(const std::vector<std::string>& argv) {
    ChildProcess::Launch launch;
    launch.argv = argv;
    return launch;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(piped(argv)) {}

ChildProcess::ChildProcess(const Launch& launch)
    : mStopSignal(launch.stopSignal), mStopGraceMs(launch.stopGraceMs) {
    if (launch.argv.empty()) throw std::runtime_error("a child needs a program");
    // Built before the fork because allocating in the child could hang on a heap lock that another
    // thread held at that moment.
    const std::vector<std::string> envTexts = childEnvironment(launch);
    std::vector<char*> args = pointers(launch.argv);
    std::vector<char*> env = pointers(envTexts);
    // A bare name such as "curl" is searched for in the PATH of this process, not in one from
    // setEnv; a name with a slash is used as a path.
    const bool searchPath = launch.argv[0].find('/') == std::string::npos;
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of programs started by other threads, where a stray write
    // end would hold back the end of the stream. The copy that dup2 makes does not carry the flag.
    if (launch.outputFile.empty() && pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    mPid = fork();
    if (mPid < 0) {
        if (pipeEnds[0] >= 0) close(pipeEnds[0]);
        if (pipeEnds[1] >= 0) close(pipeEnds[1]);
        throw std::runtime_error("fork failed");
    }
    if (mPid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (launch.endWithParent) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl, no signal would come; the changed parent pid
            // reveals that case.
            if (getppid() != parent) _exit(127);
        }
        if (!launch.outputFile.empty()) {
            const int out = open(launch.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(127);
        } else {
            if (dup2(pipeEnds[1], STDOUT_FILENO) < 0) _exit(127);
            if (!launch.errorFile.empty()) {
                const int err = open(launch.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
            }
        }
        // Comes after the opens, so relative output paths start from the parent's folder, while a
        // relative program path with a slash starts from workingDir.
        if (!launch.workingDir.empty() && chdir(launch.workingDir.c_str()) != 0) _exit(126);
        if (searchPath)
            execvpe(args[0], args.data(), env.data());
        else
            execve(args[0], args.data(), env.data());
        // Reached only when exec failed. _exit skips the exit handlers and buffered output copied
        // from the parent, which sees the failure as exit code 127.
        _exit(127);
    }
    // With the parent's write end open, read would never report the end of the child's output.
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    mOutput = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
    if (!mReaped) {
        ::kill(mPid, mStopSignal);
        if (waitExit(mStopGraceMs) == -1) {
            ::kill(mPid, SIGKILL);
            // SIGKILL cannot be ignored, so this wait needs no time limit, and it leaves no zombie
            // behind.
            waitpid(mPid, nullptr, 0);
        }
    }
    if (mOutput >= 0) close(mOutput);
}

void ChildProcess::signal(int number) {
    // The kernel may give a reaped pid to another process, which must not get the signal.
    if (!mReaped) ::kill(mPid, number);
}

int ChildProcess::waitExit(int timeoutMs) {
    const bool reaped = agenttest::eventually(
        [&] {
            if (mReaped) return true;
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) != mPid) return false;
            mReaped = true;
            // A death by signal becomes 128 plus its number, e.g. 143 for SIGTERM (15). No code is
            // negative, so -1 can only mean a time-out.
            mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeoutMs);
    return reaped ? mExitCode : -1;
}

std::string ChildProcess::readLine(int timeoutSeconds) {
    if (mOutput < 0) throw std::runtime_error("the output of " + std::to_string(mPid) + " goes to a file");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // Looks at kept bytes before the clock, so a line already read is returned even with a
        // time of 0. After reading "a\nb" the call returns "a" and keeps "b" for the next one.
        size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            std::string line = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no line from " + std::to_string(mPid));
        pollfd waiter{mOutput, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which throws once the
        // time is up.
        if (poll(&waiter, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        ssize_t n = read(mOutput, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("child " + std::to_string(mPid) + " ended without a line");
        mPending.append(buffer, static_cast<size_t>(n));
    }
}
