#pragma once
// The starter's handle of a monitored child. Valid from RunProcess until the
// termination has been delivered (terminated() returned) or StopProcessNow
// returned.
#include <sys/types.h>

#include <climits>

class RSProcess {
public:
    virtual ~RSProcess() = default;

    int GetPID() const { return mPid; }
    pid_t GetPGID() const;
    // The pid, or with group the whole process group. 0 on success, 1 on failure.
    int SendSignal(int signal, bool group);
    int SetPriority(int) { return 0; }

protected:
    int mPid = INT_MAX;
};
