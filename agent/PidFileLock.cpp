#include "agent/PidFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

PidFileLock::Result PidFileLock::acquire(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Failed;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return saved == EWOULDBLOCK ? Taken : Failed;
    }
    // Held until the process ends: the descriptor is never closed.
    mFd = fd;
    return Locked;
}

bool PidFileLock::writePid(pid_t pid) {
    char text[32];
    const int length = snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    if (ftruncate(mFd, 0) != 0) return false;
    ssize_t written;
    do {
        written = pwrite(mFd, text, static_cast<size_t>(length), 0);
    } while (written < 0 && errno == EINTR);
    return written == length && fsync(mFd) == 0;
}
