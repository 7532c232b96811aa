/*
 * Keeps a pipe as a wake-up flag: signal() adds a byte and wait() takes bytes out, so the read end
 * stays readable while signals are left over. If setup fails, both descriptors stay -1, and
 * signal() then logs an error while wait() returns -2.
 */
#include "libagent/NBEvent.h"

#include "common/Dlog.h"
#include "common/SocketOptions.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

struct NBEvent::impl {
    int mRead = -1;
    int mWrite = -1;

    impl() {
        int fds[2];
        if (pipe(fds) != 0 || SetFDInheritable(fds[0], 0) != 0 || SetFDInheritable(fds[1], 0) != 0 ||
            SetSocketBlockingMode(fds[1], false) != 0) {
            int err = errno;
            DlogFunc(DLOG_ERROR, "NBEvent::impl: Failed setting FD: %s (%d)\n", strerror(err), err);
            return;
        }
        mRead = fds[0];
        mWrite = fds[1];
    }

    ~impl() {
        if (mWrite >= 0) close(mWrite);
        if (mRead >= 0) close(mRead);
    }
};

NBEvent::NBEvent(bool blocking) : mImpl(new impl) { setBlockingMode(blocking); }

NBEvent::~NBEvent() { delete mImpl; }

void NBEvent::signal() {
    // Only the arrival of a byte matters; its value is not looked at.
    const char one = 1;
    while (write(mImpl->mWrite, &one, 1) != 1) {
        if (errno == EINTR) continue;
        // A full pipe means the event is pending already.
        if (errno != EAGAIN)
            DlogFunc(DLOG_ERROR, "NBEvent::impl: Failed signaling FD: %s (%d)\n", strerror(errno), errno);
        return;
    }
}

int NBEvent::wait() {
    char drain[8];
    for (;;) {
        // With ten signals pending the first call takes eight bytes and the second two; both
        // return 1.
        ssize_t n = read(mImpl->mRead, drain, sizeof drain);
        if (n > 0) return 1;
        if (n == 0) return -2;
        if (errno == EINTR) continue;
        // EAGAIN comes up only when the read end is non-blocking and the pipe is empty.
        return errno == EAGAIN ? -1 : -2;
    }
}

int NBEvent::getFD() const { return mImpl->mRead; }

void NBEvent::setBlockingMode(bool blocking) {
    if (mImpl->mRead >= 0 && SetSocketBlockingMode(mImpl->mRead, blocking) != 0)
        DlogFunc(DLOG_ERROR, "NBEvent: Failed setting blocking mode: %s (%d)\n", strerror(errno), errno);
}
