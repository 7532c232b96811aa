/*
 * Runs a TLS call on a non-blocking socket until it finishes, fails or waits too long. run() makes
 * each attempt under the session's lock, then polls with the lock released so that the other
 * stream can proceed.
 */
#include "common/SSLSessionIO.h"

#include "common/Dlog.h"
#include "common/SSLConf.h"
#include "common/SocketOptions.h"
#include "common/Threads.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

SSLSessionIO::SSLSessionIO(SSL* ssl, int timeoutSeconds)
    : mSSL(ssl),
      mSessionLock(SSLConf::instance().sessionLock(ssl)),
      mTimeoutMs(timeoutSeconds * 1000) {
    // On a blocking socket the TLS call itself would wait inside the lock and stall the other
    // thread.
    int fd = SSL_get_fd(ssl);
    if (fd < 0 || SetSocketBlockingMode(fd, false) != 0)
        DlogFunc(DLOG_ERROR, "SSLSessionIO: cannot switch descriptor %d to non-blocking", fd);
}

SSLSessionIO::Result SSLSessionIO::run(const std::function<int(SSL*)>& call) {
    const int fd = SSL_get_fd(mSSL);
    while (true) {
        Result result;
        {
            std::lock_guard<std::mutex> guard(mSessionLock);
            // SSL_get_error also looks at this thread's error queue, so an old entry could distort
            // the result. errno is zeroed for the same reason and saved before another call can
            // change it.
            ERR_clear_error();
            errno = 0;
            result.rc = call(mSSL);
            result.sysError = errno;
            result.error = result.rc > 0 ? SSL_ERROR_NONE : SSL_get_error(mSSL, result.rc);
        }
        if (result.error != SSL_ERROR_WANT_READ && result.error != SSL_ERROR_WANT_WRITE)
            return result;
        // The direction comes from the error, not from the caller: a TLS read may need to write,
        // and the reverse.
        pollfd waiter{fd, static_cast<short>(result.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
                      0};
        int ready;
        do {
            // Each wait, including one restarted after a signal, gets the full time-out, so a
            // whole run can last longer.
            ready = poll(&waiter, 1, mTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        // error keeps its WANT code, by which callers recognise a time-out.
        if (ready == 0) {
            result.sysError = EAGAIN;
            return result;
        }
        if (ready < 0) {
            result.error = SSL_ERROR_SYSCALL;
            result.sysError = errno;
            return result;
        }
    }
}

void SSLSessionIO::assertWorkerThread(const char* source, int line) {
    if (!isMainThread()) return;
    const bool abortNow = gDLevel & DBG_ERROR_ABORT;
    DlogFunc(abortNow ? DLOG_ERROR : DLOG_DEBUG, "Assertion: \"%s\" failed, in %s:%d\n",
             "!isMainThread()", source, line);
    if (abortNow) {
        raise(SIGUSR1);
        abort();
    }
}
