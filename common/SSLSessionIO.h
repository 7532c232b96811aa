#pragma once
// One established TLS session shared by a reader and a writer thread (the
// TLS streams). Each TLS call runs under the session's lock (SSLConf), which
// is released while the thread waits for the socket, so the reader's wait
// never holds up the writer. The socket is switched to non-blocking mode for
// that. Any worker thread; never the main loop.
#include <openssl/ssl.h>

#include <functional>
#include <mutex>

// The longest a stream waits for its peer at one time.
constexpr int kSSLStreamTimeoutSeconds = 3600;

class SSLSessionIO {
public:
    struct Result {
        int rc;        // the TLS call's result
        int error;     // SSL_get_error's code; WANT_READ/WANT_WRITE: timed out
        int sysError;  // errno of the failed call
    };

    SSLSessionIO(SSL* ssl, int timeoutSeconds);

    // Repeats call until it stops wanting socket I/O or a wait times out.
    Result run(const std::function<int(SSL*)>& call);

    // The blocking streams' check; under the error_abort category a call on
    // the main thread ends the process.
    static void assertWorkerThread(const char* source, int line);

private:
    SSL* mSSL;
    std::mutex& mSessionLock;
    int mTimeoutMs;
};
