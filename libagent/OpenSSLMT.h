#pragma once
// OpenSSL set-up for a threaded process. OpenSSL 3 locks internally, so no
// locking callbacks are installed: init loads the library once before any
// TLS work, term frees the calling thread's OpenSSL state at shutdown. Call
// init on the main thread at start-up and term after all TLS work.
void OPENSSLMT_init();
void OPENSSLMT_term();
