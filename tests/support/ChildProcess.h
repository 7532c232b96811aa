#pragma once
// A helper program (a proxy, a peer) run as a child for one test: started
// from an argument list with its standard output on a pipe, stopped with
// SIGTERM and waited for by the destructor.
#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's output without its line break; throws
    // when none comes within timeoutSeconds or the child ends first.
    std::string readLine(int timeoutSeconds);
    pid_t pid() const { return mPid; }

private:
    pid_t mPid;
    int mOutput;
    std::string mPending;
};
