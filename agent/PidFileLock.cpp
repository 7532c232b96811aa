/*
 * Holds an exclusive flock on the pid file through an open descriptor. acquire must return Locked
 * before writePid is called, because that writes through the stored descriptor, and remove ends
 * the hold.
 */
#include "agent/PidFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

PidFileLock::Result PidFileLock::acquire(const std::string& path) {
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return Failed;
        int rc;
        do {
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // close may change errno, which the caller reads after Failed.
            const int saved = errno;
            close(fd);
            errno = saved;
            return saved == EWOULDBLOCK ? Taken : Failed;
        }
        struct stat locked, named;
        if (fstat(fd, &locked) != 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return Failed;
        }
        // The lock belongs to the opened file, not to its name. If the former holder unlinked the
        // file between open and flock, another process could lock a new file under the same path,
        // so device and inode must match; otherwise the loop opens the path again.
        const int namedRc = stat(path.c_str(), &named);
        if (namedRc != 0 && errno != ENOENT) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return Failed;
        }
        if (namedRc == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
            // Held until remove() or the process ends.
            mFd = fd;
            mPath = path;
            return Locked;
        }
        close(fd);
    }
}

bool PidFileLock::writePid(pid_t pid) {
    char text[32];
    const int length = snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    // Without truncation a shorter pid would leave old digits behind: 123 over 45678 would read
    // 12378.
    if (ftruncate(mFd, 0) != 0) return false;
    ssize_t written;
    do {
        written = pwrite(mFd, text, static_cast<size_t>(length), 0);
    } while (written < 0 && errno == EINTR);
    return written == length && fsync(mFd) == 0;
}

void PidFileLock::remove() {
    if (mFd < 0) return;
    unlink(mPath.c_str());
    close(mFd);
    mFd = -1;
}
