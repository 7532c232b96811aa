#include "libagent/NASPipe.h"

#include "common/Dlog.h"
#include "libagent/ServiceDispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Index of the first line break in data[0, n), or n when there is none.
int findBreak(const char* data, int n) {
    for (int i = 0; i < n; ++i)
        if (data[i] == '\n' || data[i] == '\r' || data[i] == '\b') return i;
    return n;
}

}  // namespace

NASPipe::NASPipe(const char* path)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, nullptr), mPath(path ? path : ""), mem_guard(&mem_guard) {
    mBuffer[0] = '\0';
    if (openFifo()) ServiceDispatcher::instance()->registerSocketHandler(this);
}

NASPipe::~NASPipe() {
    if (ServiceDispatcher* at = mRegisterdAt) at->unregisterSocketHandler(this);
    closeFifo();
}

// Any local user could otherwise inject messages: the FIFO must be one we
// made or own, reached without a symbolic link, and closed to everyone else.
bool NASPipe::openFifo() {
    const char* path = mPath.c_str();
    struct stat before;
    if (lstat(path, &before) != 0) {
        if (errno != ENOENT || (mkfifo(path, 0600) != 0 && errno != EEXIST) ||
            lstat(path, &before) != 0) {
            DlogFunc(DLOG_ERROR, "NASPipe: cannot create %s: %s", path, strerror(errno));
            DlogFunc(DLOG_ERROR, "Failed to open NAS pipe: %s", path);
            return false;
        }
    }
    if (!S_ISFIFO(before.st_mode) || before.st_uid != geteuid()) {
        DlogFunc(DLOG_ERROR, "NASPipe: %s is not a FIFO of this user", path);
        DlogFunc(DLOG_ERROR, "Failed to open NAS pipe: %s", path);
        return false;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "Failed to open NAS pipe: %s", path);
        return false;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        DlogFunc(DLOG_ERROR, "NASPipe: %s changed while it was opened", path);
        DlogFunc(DLOG_ERROR, "Failed to open NAS pipe: %s", path);
        close(fd);
        return false;
    }
    if ((opened.st_mode & 077) != 0) {
        if (fchmod(fd, 0600) != 0) {
            DlogFunc(DLOG_ERROR, "NASPipe: cannot make %s private: %s", path, strerror(errno));
            DlogFunc(DLOG_ERROR, "Failed to open NAS pipe: %s", path);
            close(fd);
            return false;
        }
        DlogFunc(DLOG_WARNING, "NASPipe: %s was open to other users, made it private", path);
    }
    setSocket(fd);
    setSelectType(1);
    return true;
}

void NASPipe::closeFifo() {
    int fd = getSocket();
    if (fd < 0) return;
    setSocket(-1);
    if (close(fd) != 0) DlogFunc(DLOG_WARNING, "NASPipe: close failed, errno %d", errno);
}

void NASPipe::Handler(const char*) {}

void NASPipe::handleEvents() {
    int fd = getSocket();
    if (fd < 0) return;
    ssize_t n = read(fd, mBuffer + mTotal, static_cast<size_t>(kBufferSize - 1 - mTotal));
    ZV_ASSERT(mem_guard == &mem_guard);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) DlogFunc(DLOG_ERROR, "NASPipe read failed errno=%d", errno);
        return;
    }
    if (n == 0) {
        // The last writer has gone; a fresh descriptor waits for the next one
        // instead of reporting end of file on every pass. It is opened before
        // the old one is closed: a writer that came in between would
        // otherwise see the FIFO without a reader and lose its message.
        const int stale = fd;
        if (!openFifo()) setSocket(-1);
        if (close(stale) != 0) DlogFunc(DLOG_WARNING, "NASPipe: close failed, errno %d", errno);
        mTotal = 0;
        return;
    }
    int total = mTotal + static_cast<int>(n);
    mBuffer[total] = '\0';
    if (total >= kBufferSize - 1 && findBreak(mBuffer, total) == total) {
        DlogFunc(DLOG_ERROR, "NASPipe losing characters!!!! buffer begins at \"%30s\"", mBuffer);
        mTotal = 0;
        return;
    }
    mTotal = total;
    splitLines();
}

void NASPipe::splitLines() {
    int start = 0;
    for (;;) {
        int end = start + findBreak(mBuffer + start, mTotal - start);
        if (end == mTotal) break;
        mBuffer[end] = '\0';
        Handler(mBuffer + start);
        ZV_ASSERT(mem_guard == &mem_guard);
        start = end + 1;
    }
    mTotal -= start;
    memmove(mBuffer, mBuffer + start, static_cast<size_t>(mTotal));
    mBuffer[mTotal] = '\0';
}
