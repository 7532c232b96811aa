#pragma once
// A blocking socket end as the agent-side streams of a transfer connection.
// With a poll bound, a silent peer makes a read throw TimeoutIOException, as
// the TLS input does.
#include "common/Exception.h"
#include "common/InputStream.h"
#include "common/OutputStream.h"
#include "tests/support/Eventually.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

namespace filesynctest {

class FdInputStream : public InputStream {
public:
    FdInputStream(int fd, int timeoutMs) : mFd(fd), mTimeoutMs(timeoutMs) {}
    int read(char* buffer, int length) override {
        if (mTimeoutMs > 0) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, mTimeoutMs) == 0) {
                mTimeouts.fetch_add(1);
                throw TimeoutIOException("read timed out");
            }
        }
        const ssize_t n = ::read(mFd, buffer, static_cast<size_t>(length));
        return n < 0 ? -1 : static_cast<int>(n);
    }
    void close() override {}
    bool eof() override { return false; }

    // Returns once two reads have timed out since the call, or readerEnded
    // holds: the reader's handling of the first time-out, which came after
    // the call, has ended. After a clock move, what the reader does on a
    // time-out has seen the move.
    bool twoMoreTimeouts(const std::function<bool()>& readerEnded) const {
        const int seen = mTimeouts.load();
        return agenttest::eventually([&] { return mTimeouts.load() >= seen + 2 || readerEnded(); });
    }

private:
    int mFd;
    int mTimeoutMs;
    std::atomic<int> mTimeouts{0};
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

}  // namespace filesynctest
