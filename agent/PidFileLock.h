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
    // A file that a stopping agent removed while this one waited for it is
    // not taken: the lock is always on the file the path names.
    Result acquire(const std::string& path);
    // Replaces the file's content with pid as "%d"; false on failure.
    bool writePid(pid_t pid);
    // At a clean exit: removes the file while the lock is still held (so no
    // other agent's file is ever removed), then releases the lock.
    void remove();

private:
    int mFd = -1;
    std::string mPath;
};
