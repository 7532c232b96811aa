#pragma once
// Lets a test know that another thread has reached a blocking call, without
// guessing how long that takes: the thread marks itself just before the
// call, and the test asks the kernel whether it sleeps. mark() is for the
// thread under watch; sleeping() may be asked from any thread.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace agenttest {

class BlockedThread {
public:
    void mark() { mTid = gettid(); }

    // True once the marked thread waits in the kernel (a futex, a semaphore):
    // the state letter after the name's closing parenthesis in its stat.
    bool sleeping() const {
        const pid_t tid = mTid;
        if (tid == 0) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    }

private:
    std::atomic<pid_t> mTid{0};
};

}  // namespace agenttest
