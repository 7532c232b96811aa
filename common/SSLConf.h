#pragma once
// Process-wide OpenSSL set-up: library start, the ex-data slot under which
// every SSL made by SSLSocket carries its SSLCtx, and one lock per SSL.
// instance() may be called from any thread (first use creates it); the
// object lives until the process ends.
#include <openssl/ssl.h>

#include <mutex>
#include <string>

class SSLConf {
public:
    static SSLConf& instance();

    // The text of the calling thread's first queued OpenSSL error, or
    // "Unknown error"; the queue is cleared either way.
    static std::string getAndClearError();

    // Frees the calling thread's OpenSSL state; worker threads call it last.
    void clearThreadStorage();

    int getCtxIndex() const { return mCtxIndex; }

    // OpenSSL forbids two threads in one SSL at once, so every stream call
    // on a session takes this lock, created with the session's first use and
    // freed with the SSL. Never hold it while waiting on the socket.
    std::mutex& sessionLock(SSL* ssl);

private:
    SSLConf();

    int mCtxIndex;
    int mLockIndex;
    std::mutex mLockCreation;
};
