#pragma once
// The pid file as the agent's single-instance lock: an exclusive lock on it
// is taken before anything of a running agent (its socket, its db.xml) is
// touched and held for the agent's life. The descriptor is close-on-exec, so
// child processes never inherit the lock, and it is shared with a forked
// child, which keeps the lock after the parent exits. Main thread, at start.
#include <string>
#include <sys/types.h>

class PidFileLock {
public:
    enum Result { Locked, Taken, Failed };

    // Opens (creating it 0644) and locks the file; on Failed errno says why.
    Result acquire(const std::string& path);
    // Replaces the file's content with pid as "%d"; false on failure.
    bool writePid(pid_t pid);

private:
    int mFd = -1;
};
