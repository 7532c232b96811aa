/*
 * Starts OpenSSL once and reserves two ex-data slots that all SSL objects share, one for a context
 * pointer and one for a mutex. The mutex is attached on a session's first sessionLock() call and
 * freed by a callback.
 */
#include "common/SSLConf.h"

#include "common/Exception.h"

#include <openssl/err.h>

namespace {

// OpenSSL runs this when an SSL is freed; ptr is null if no lock was attached, and deleting null
// does nothing.
void freeSessionLock(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::mutex*>(ptr);
}

}  // namespace

SSLConf::SSLConf() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
        throw Exception("SSL_library_init failure");
    mCtxIndex = SSL_get_ex_new_index(0, const_cast<char*>("SSLCtx index"), nullptr, nullptr,
                                     nullptr);
    mLockIndex = SSL_get_ex_new_index(0, const_cast<char*>("SSL lock"), nullptr, nullptr,
                                      freeSessionLock);
    if (mCtxIndex < 0 || mLockIndex < 0)
        throw Exception("SSL_get_ex_new_index failure: " + getAndClearError());
}

SSLConf& SSLConf::instance() {
    // If the constructor throws, the next call tries again.
    static SSLConf conf;
    return conf;
}

std::string SSLConf::getAndClearError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "Unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void SSLConf::clearThreadStorage() { OPENSSL_thread_stop(); }

std::mutex& SSLConf::sessionLock(SSL* ssl) {
    // Makes look-up and creation one step; otherwise two threads could each attach a different
    // lock to one session.
    std::lock_guard<std::mutex> guard(mLockCreation);
    auto* lock = static_cast<std::mutex*>(SSL_get_ex_data(ssl, mLockIndex));
    if (!lock) {
        lock = new std::mutex;
        if (SSL_set_ex_data(ssl, mLockIndex, lock) != 1) {
            delete lock;
            throw Exception("Failed to attach the session lock: " + getAndClearError());
        }
    }
    return *lock;
}
