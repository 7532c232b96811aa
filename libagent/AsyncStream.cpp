/*
 * Maps the results of socket and OpenSSL calls onto one set of return codes, so that a caller can
 * drive plain and TLS connections alike. The plain versions repeat interrupted calls themselves
 * and turn a would-block errno into waitFor. The TLS versions learn from SSL_get_error which
 * direction to wait for.
 */
#include "libagent/AsyncStream.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {
// Counts are returned as int, so a larger request is cut short and the caller sees a partial
// transfer: 3000000000 becomes 2147483647.
int clampSize(unsigned size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }
}  // namespace

int AsyncFDIStream::read(void* buf, unsigned size, int& waitFor) {
    waitFor = 0;
    for (;;) {
        ssize_t n = ::read(mFD, buf, static_cast<size_t>(clampSize(size)));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor = 1;
            return -1;
        }
        return -2;
    }
}

int AsyncFDOStream::write(void* buf, unsigned size, int& waitFor) {
    waitFor = 0;
    if (size == 0) return 0;
    const int total = clampSize(size);
    int written = 0;
    while (written < total) {
        ssize_t n = ::write(mFD, static_cast<char*>(buf) + written, static_cast<size_t>(total - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFor = 2;
            // Bytes already taken have to be reported, or the caller would send them twice. With
            // 1000 of 4000 written this returns 1000 and waitFor 2; -1 means none went out.
            return written > 0 ? written : -1;
        }
        return -2;
    }
    return written;
}

int AsyncOStream::writev(const iovec* parts, int count, int& waitFor) {
    waitFor = 0;
    for (int i = 0; i < count; ++i)
        if (parts[i].iov_len > 0) return write(parts[i].iov_base, static_cast<unsigned>(parts[i].iov_len), waitFor);
    return 0;
}

// Unlike write, this stops after one successful call. A short count therefore comes back with
// waitFor still 0, and the caller has to come again for the rest.
int AsyncFDOStream::writev(const iovec* parts, int count, int& waitFor) {
    waitFor = 0;
    for (;;) {
        ssize_t n = ::writev(mFD, parts, count);
        if (n > INT_MAX) n = INT_MAX;
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor = 2;
            return -1;
        }
        return -2;
    }
}

int AsyncFDOStream::shutdownWrite() { return ::shutdown(mFD, SHUT_WR) == 0 ? 0 : -2; }

int AsyncSSLIStream::read(void* buf, unsigned size, int& waitFor) {
    waitFor = 0;
    int n = SSL_read(mSSL, buf, clampSize(size));
    if (n > 0) return n;
    switch (SSL_get_error(mSSL, n)) {
    case SSL_ERROR_WANT_READ:
        waitFor = 1;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        waitFor = 2;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        // Includes OpenSSL 3's report of an EOF without close-notify.
        ERR_clear_error();
        return -2;
    }
}

// After -1 the caller has to offer the same bytes again, because OpenSSL expects a repeated
// SSL_write to carry the same data.
int AsyncSSLOStream::write(void* buf, unsigned size, int& waitFor) {
    waitFor = 0;
    int n = SSL_write(mSSL, buf, clampSize(size));
    if (n > 0) return n;
    switch (SSL_get_error(mSSL, n)) {
    case SSL_ERROR_WANT_WRITE:
        waitFor = 2;
        return -1;
    case SSL_ERROR_WANT_READ:
        waitFor = 1;
        return -1;
    default:
        // SSL_get_error also looks at the thread's error queue, so entries left here could make a
        // later call on another connection look failed.
        ERR_clear_error();
        return -2;
    }
}
