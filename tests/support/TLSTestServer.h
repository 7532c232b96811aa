#pragma once
// A TLS server for tests: listens on 127.0.0.1 at a port the system picks
// and serves one connection on its own thread (or, when asked, every
// connection in turn until it goes away). After the handshake the
// session function runs on that thread; then the server shuts the session
// down. The destructor waits for the thread. SIGPIPE is ignored from the
// first server on, as the agent does.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TLSTestServer {
public:
    using Session = std::function<void(SSL*)>;

    TLSTestServer(SSL_CTX* ctx, Session session = {}, bool everyConnection = false);
    ~TLSTestServer();
    TLSTestServer(const TLSTestServer&) = delete;
    TLSTestServer& operator=(const TLSTestServer&) = delete;

    int port() const { return mPort; }
    // Waits for the connection to end; whether the handshake succeeded.
    bool wait();
    // The context of the connections accepted from now on (every-connection mode).
    void setContext(SSL_CTX* ctx) { mCtx = ctx; }
    // Accepted connections wait before their handshake until released, so a
    // client's first handshake step can never meet the server's answer.
    void holdHandshakes();
    void releaseHandshakes();

private:
    void serve();
    void serveOne(int fd);

    std::atomic<SSL_CTX*> mCtx;
    bool mEveryConnection;
    Session mSession;
    int mListener;
    int mPort;
    std::atomic<bool> mHandshakeOK;
    std::mutex mGateMutex;
    std::condition_variable mGateOpened;
    bool mHeld = false;
    std::thread mThread;
};
