#pragma once
// A program run as a child of one test (a proxy, a peer, the test portal,
// the agent): started from a Launch, stopped and waited for by the
// destructor. The environment is prepared before the fork, so the child
// makes only async-signal-safe calls before exec.
#include <signal.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class ChildProcess {
public:
    struct Launch {
        // argv[0] is searched in PATH when it holds no "/".
        std::vector<std::string> argv;
        // Added to or replaced in the test's environment.
        std::map<std::string, std::string> setEnv;
        // Left out of it (unless set above).
        std::vector<std::string> unsetEnv;
        // Empty: the test's own.
        std::string workingDir;
        // Empty: standard output goes to a pipe that readLine reads. Else
        // standard output and error are appended to this file.
        std::string outputFile;
        // With the pipe: standard error written afresh to this file
        // (empty: the test's).
        std::string errorFile;
        // The child gets SIGTERM when the test process ends.
        bool endWithParent = false;
        // What the destructor sends a running child; SIGKILL follows when
        // it has not ended within stopGraceMs.
        int stopSignal = SIGTERM;
        int stopGraceMs = 10000;
    };

    // Output on the pipe, everything else as the test's.
    explicit ChildProcess(const std::vector<std::string>& argv);
    explicit ChildProcess(const Launch& launch);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's output without its line break; throws
    // when none comes within timeoutSeconds or the child ends first.
    std::string readLine(int timeoutSeconds);
    pid_t pid() const { return mPid; }
    // Sends a signal, unless the child has been waited for already.
    void signal(int number);
    // The exit code (128 + the signal's number when a signal ended it), or
    // -1 when it has not ended within timeoutMs.
    int waitExit(int timeoutMs);

private:
    pid_t mPid = -1;
    int mOutput = -1;
    std::string mPending;
    bool mReaped = false;
    int mExitCode = -1;
    int mStopSignal;
    int mStopGraceMs;
};
