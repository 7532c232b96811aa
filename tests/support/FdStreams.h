#pragma once
// A blocking socket end as agent-side byte streams, for tests that run the
// transfer multiplexer without TLS. With a poll bound, a silent peer makes a
// read throw TimeoutIOException, as the TLS input does. The descriptor is
// not owned.
#include "common/Exception.h"
#include "common/InputStream.h"
#include "common/OutputStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class FdInputStream : public InputStream {
public:
    FdInputStream(int fd, int timeoutMs) : mFd(fd), mTimeoutMs(timeoutMs) {}
    int read(char* buffer, int length) override {
        if (mTimeoutMs > 0) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, mTimeoutMs) == 0) throw TimeoutIOException("read timed out");
        }
        const ssize_t n = ::read(mFd, buffer, static_cast<size_t>(length));
        return n < 0 ? -1 : static_cast<int>(n);
    }
    void close() override {}
    bool eof() override { return false; }

private:
    int mFd;
    int mTimeoutMs;
};

class FdOutputStream : public OutputStream {
public:
    explicit FdOutputStream(int fd) : mFd(fd) {}
    void write(char* data, int length) override {
        while (length > 0) {
            const ssize_t n = ::send(mFd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
            if (n <= 0) throw IOException("send failed");
            data += n;
            length -= static_cast<int>(n);
        }
    }
    void close() override {}

private:
    int mFd;
};
