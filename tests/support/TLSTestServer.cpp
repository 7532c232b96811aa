/*
 * Accepts loopback connections on a thread of its own, one at a time, and runs the session
 * callback after each successful TLS handshake. A gate can hold a connection between accept and
 * handshake.
 */
#include "tests/support/TLSTestServer.h"

#include "tests/support/LoopbackSocket.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

TLSTestServer::TLSTestServer(SSL_CTX* ctx, Session session, bool everyConnection)
    : mCtx(ctx),
      mEveryConnection(everyConnection),
      mSession(std::move(session)),
      mListener(-1),
      mPort(0),
      mHandshakeOK(false) {
    // Writing to a peer that has gone would otherwise raise SIGPIPE and end the whole test
    // process.
    signal(SIGPIPE, SIG_IGN);
    mListener = listenLoopback(4, &mPort);
    mThread = std::thread([this] { serve(); });
}

TLSTestServer::~TLSTestServer() {
    releaseHandshakes();
    // The gate is opened first, or a held thread would never finish; the shutdown then wakes a
    // blocked accept, and the descriptor is closed only once the thread has stopped using it.
    shutdown(mListener, SHUT_RDWR);
    wait();
    close(mListener);
}

bool TLSTestServer::wait() {
    if (mThread.joinable()) mThread.join();
    return mHandshakeOK;
}

void TLSTestServer::serve() {
    do {
        int fd = accept(mListener, nullptr, nullptr);
        if (fd < 0) return;
        serveOne(fd);
    } while (mEveryConnection);
}

void TLSTestServer::holdHandshakes() {
    std::lock_guard<std::mutex> lock(mGateMutex);
    mHeld = true;
}

void TLSTestServer::releaseHandshakes() {
    {
        std::lock_guard<std::mutex> lock(mGateMutex);
        mHeld = false;
    }
    mGateOpened.notify_all();
}

void TLSTestServer::serveOne(int fd) {
    {
        std::unique_lock<std::mutex> lock(mGateMutex);
        mGateOpened.wait(lock, [this] { return !mHeld; });
    }
    SSL* ssl = SSL_new(mCtx.load());
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        mHandshakeOK = true;
        if (mSession) mSession(ssl);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Errors left by a failed handshake would otherwise stay in this thread's queue for the next
    // connection.
    ERR_clear_error();
    OPENSSL_thread_stop();
    close(fd);
}
