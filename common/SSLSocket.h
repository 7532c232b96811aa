#pragma once
// One outbound TLS connection attempt made from an SSLCtx: the TCP socket,
// the OpenSSL session bound to it and access to the peer's certificates.
// Created, connected, checked and closed on the main loop; once connected
// the TLS streams may use getSSL() from worker threads, and the socket must
// outlive them. Owns the SSL and the descriptor, never the context, which
// must outlive the socket. Writes to a closed peer raise SIGPIPE, which the
// process is expected to ignore.
#include "common/SocketHelpers.h"

#include <openssl/ssl.h>

#include <string>

class SSLCtx;

class SSLSocket {
public:
    // Binds the session to fd when it is 0 or more.
    SSLSocket(SSLCtx* ctx, int fd);
    ~SSLSocket();
    SSLSocket(const SSLSocket&) = delete;
    SSLSocket& operator=(const SSLSocket&) = delete;

    // Starts a non-blocking connect to addr at port (host order): 0 when
    // connected at once, -2 while under way; throws when it fails at once.
    int Connect(const sockaddr_storage* addr, short port);
    // Blocking connect and handshake; port in host order.
    void SSLConnect(rs_in_addr address, short port);
    void SSLConnect(const sockaddr_storage* addr);

    // The name the server must prove (host name or IP literal); also sent as
    // SNI. Call before the handshake.
    void setHostName(const std::string& host);

    // DER of the peer's certificate, or of the last one of the chain it
    // sent, in a buffer for freePeerCertificate; 0 and null without one.
    int getPeerCertificate(unsigned char** out);
    int getLastPeerChainCertificate(unsigned char** out);
    static void freePeerCertificate(unsigned char* buffer);

    std::string getClientName();
    // Checks the host name in the peer's certificate (throws on a mismatch)
    // and answers its public key, which the caller frees.
    EVP_PKEY* VerifyCert(const char* host);
    EVP_PKEY* getPKey();

    // The proxy tunnel's handle, released by closeSocket.
    void setProxyHandle(void* handle, void (*release)(void*));
    void closeSocket();

    SSL* getSSL() const { return mSSL; }
    int getSocket() const { return mSocket; }
    SSLCtx* getCtx() const { return mCtx; }

private:
    void connectBlocking(const sockaddr* addr, bool keepAlive);

    void* mProxyHandle;
    void (*mProxyRelease)(void*);
    SSL* mSSL;
    SSLCtx* mCtx;
    int mSocket;
};
