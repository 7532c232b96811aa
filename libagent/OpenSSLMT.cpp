/*
 * Loads OpenSSL together with its error texts, tracing a failure without stopping the caller, and
 * releases per-thread state at the end.
 */
#include "libagent/OpenSSLMT.h"

#include "common/Dlog.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

void OPENSSLMT_init() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
        DlogFunc(DLOG_ERROR, "OPENSSLMT_init: OpenSSL initialisation failed\n");
}

void OPENSSLMT_term() { OPENSSL_thread_stop(); }
