#include "tests/support/TLSTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
    signal(SIGPIPE, SIG_IGN);
    mListener = socket(AF_INET, SOCK_STREAM, 0);
    if (mListener < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(mListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mListener, 4) != 0 ||
        getsockname(mListener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(mListener);
        throw std::runtime_error("cannot listen on loopback");
    }
    mPort = ntohs(addr.sin_port);
    mThread = std::thread([this] { serve(); });
}

TLSTestServer::~TLSTestServer() {
    releaseHandshakes();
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
    ERR_clear_error();
    OPENSSL_thread_stop();
    close(fd);
}
