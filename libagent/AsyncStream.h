#pragma once
// Non-blocking byte streams that the connection handlers of the main loop
// read from and write to. Results: a count (> 0), 0 at the end of the stream
// (or for an empty write), -1 when nothing moved without blocking, with
// waitFor telling what to wait for (1 readable, 2 writable; every call first
// sets it to 0), -2 on an error. A stream does not own what it wraps. Main
// thread only.
#include <openssl/ssl.h>
#include <sys/uio.h>

class AsyncIStream {
public:
    virtual ~AsyncIStream() = default;
    virtual int read(void* buf, unsigned size, int& waitFor) = 0;
    virtual int getFD() = 0;
};

class AsyncOStream {
public:
    virtual ~AsyncOStream() = default;
    virtual int write(void* buf, unsigned size, int& waitFor) = 0;
    // Several pieces in order, with write's results. A stream that cannot
    // gather writes the first non-empty piece.
    virtual int writev(const iovec* parts, int count, int& waitFor);
    // Ends the direction towards the peer once written bytes are out: 0, or
    // -2 on an error. A stream without one does nothing.
    virtual int shutdownWrite() { return 0; }
    virtual int getFD() = 0;
};

class AsyncFDIStream : public AsyncIStream {
public:
    explicit AsyncFDIStream(int fd) : mFD(fd) {}
    int read(void* buf, unsigned size, int& waitFor) override;
    int getFD() override { return mFD; }

private:
    int mFD;
};

// Writes until everything is written or a write would block.
class AsyncFDOStream : public AsyncOStream {
public:
    explicit AsyncFDOStream(int fd) : mFD(fd) {}
    int write(void* buf, unsigned size, int& waitFor) override;
    // One system call for all pieces, so a small answer leaves in one packet.
    int writev(const iovec* parts, int count, int& waitFor) override;
    int shutdownWrite() override;
    int getFD() override { return mFD; }

private:
    int mFD;
};

// A TLS stream may ask to wait for the opposite direction (renegotiation).
// An orderly close by the peer reads as 0; a reset or a truncated stream
// (no close-notify) as -2.
class AsyncSSLIStream : public AsyncIStream {
public:
    explicit AsyncSSLIStream(ssl_st* ssl) : mSSL(ssl) {}
    int read(void* buf, unsigned size, int& waitFor) override;
    int getFD() override { return SSL_get_fd(mSSL); }

private:
    ssl_st* mSSL;
};

class AsyncSSLOStream : public AsyncOStream {
public:
    explicit AsyncSSLOStream(ssl_st* ssl) : mSSL(ssl) {}
    int write(void* buf, unsigned size, int& waitFor) override;
    int getFD() override { return SSL_get_fd(mSSL); }

private:
    ssl_st* mSSL;
};
