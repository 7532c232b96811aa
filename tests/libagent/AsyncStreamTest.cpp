/*
 * Pins down the result convention of the non-blocking stream classes, over a pipe and over TLS. A
 * call returns a byte count, 0 for end of stream or an empty write, -1 when it would block and -2
 * on error; waitFor then says what to wait for, 1 for readable, 2 for writable and 0 for nothing.
 * The TLS tests run both ends in one thread: TlsPair completes the handshake by stepping each side
 * in turn, and its readClient() polls until a read gives something other than -1. They then end
 * the connection in different ways to tell an orderly close from a broken one.
 */
#include "libagent/AsyncStream.h"

#include "common/SocketOptions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {
// A connected loopback TCP pair on a port the system picks.
void tcpPair(int& client, int& server) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so bind picks a free one; getsockname then writes it into addr
    // for the connect below.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    ASSERT_EQ(0, listen(listener, 1));
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection into the listen backlog, so this blocking connect
    // returns before accept is called and one thread can do both.
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    close(listener);
}

// Lingering switched on with a timeout of zero makes close drop the connection with a reset
// instead of the normal end of stream.
void resetClose(int fd) {
    linger l{1, 0};
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l));
    close(fd);
}

// A connected client and server with the TLS handshake done. The descriptors are public so that a
// test can break the connection underneath TLS; it then sets the field to -1.
class TlsPair {
public:
    TlsPair() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                                   -1, -1, 0);
        // Issuer and subject are the same name and the key signs itself, so the certificate is
        // self-signed. The client context keeps the default of not enforcing verification and
        // accepts it.
        X509_set_issuer_name(cert, name);
        // The signature covers the fields set above, so signing has to come last.
        X509_sign(cert, key, EVP_sha256());
        mServerCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(mServerCtx, cert);
        SSL_CTX_use_PrivateKey(mServerCtx, key);
        mClientCtx = SSL_CTX_new(TLS_client_method());
        // The server context holds its own references to the certificate and key, so these can be
        // released.
        X509_free(cert);
        EVP_PKEY_free(key);

        tcpPair(mClientFd, mServerFd);
        // Both sides must be non-blocking: a blocking handshake step would wait for a peer that
        // this same thread has yet to run.
        SetSocketBlockingMode(mClientFd, false);
        SetSocketBlockingMode(mServerFd, false);
        client = SSL_new(mClientCtx);
        server = SSL_new(mServerCtx);
        SSL_set_fd(client, mClientFd);
        SSL_set_fd(server, mServerFd);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        bool clientDone = false, serverDone = false;
        // Each round lets an unfinished side go as far as the received bytes allow. The limit of
        // 1000 rounds with a 1 ms pause ends a stuck handshake after about a second.
        for (int i = 0; i < 1000 && !(clientDone && serverDone); ++i) {
            if (!clientDone) clientDone = SSL_do_handshake(client) == 1;
            if (!serverDone) serverDone = SSL_do_handshake(server) == 1;
            usleep(1000);
        }
        EXPECT_TRUE(clientDone && serverDone);
    }
    ~TlsPair() {
        SSL_free(client);
        SSL_free(server);
        if (mClientFd >= 0) close(mClientFd);
        if (mServerFd >= 0) close(mServerFd);
        SSL_CTX_free(mClientCtx);
        SSL_CTX_free(mServerCtx);
    }
    // Reads on the client until something other than would-block comes.
    int readClient(std::string& got, int& waitFor) {
        // Gives up with -1 after about a second of would-block results. The text in got is
        // replaced when data arrives and otherwise keeps its earlier value.
        AsyncSSLIStream in(client);
        char buf[64];
        for (int i = 0; i < 1000; ++i) {
            int n = in.read(buf, sizeof buf, waitFor);
            if (n != -1) {
                if (n > 0) got.assign(buf, static_cast<size_t>(n));
                return n;
            }
            usleep(1000);
        }
        return -1;
    }

    SSL* client = nullptr;
    SSL* server = nullptr;
    int mClientFd = -1;
    int mServerFd = -1;

private:
    SSL_CTX* mServerCtx = nullptr;
    SSL_CTX* mClientCtx = nullptr;
};
}  // namespace

TEST(AsyncFDStreamTest, ReadAndWriteFollowTheWouldBlockConvention) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    SetSocketBlockingMode(fds[0], false);
    SetSocketBlockingMode(fds[1], false);
    AsyncFDIStream in(fds[0]);
    AsyncFDOStream out(fds[1]);
    char buf[16];
    // 7 is none of the values checked below, so the next check proves that read sets waitFor.
    int waitFor = 7;
    EXPECT_EQ(-1, in.read(buf, sizeof buf, waitFor));
    EXPECT_EQ(1, waitFor);
    EXPECT_EQ(0, out.write(buf, 0, waitFor)) << "empty write";
    EXPECT_EQ(0, waitFor);
    char msg[] = "hello";
    EXPECT_EQ(5, out.write(msg, 5, waitFor));
    EXPECT_EQ(5, in.read(buf, sizeof buf, waitFor));
    EXPECT_EQ(0, waitFor);

    // Fill the pipe: a partial write reports what went, then -1.
    std::string big(1 << 20, 'x');
    // One MiB is more than the pipe takes, so the write stops part way. It returns the count that
    // went in, and waitFor is already 2 for the rest.
    int first = out.write(&big[0], static_cast<unsigned>(big.size()), waitFor);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(big.size()));
    EXPECT_EQ(2, waitFor);
    EXPECT_EQ(-1, out.write(&big[0], 10, waitFor));
    EXPECT_EQ(2, waitFor);

    close(fds[1]);
    // Closing the write end does not discard what the pipe holds; the reader gets those bytes
    // first and the 0 after them.
    while (in.read(buf, sizeof buf, waitFor) > 0) {
    }
    EXPECT_EQ(0, in.read(buf, sizeof buf, waitFor)) << "end of stream";
    close(fds[0]);
    // Both descriptors are closed by now, so the calls fail outright: -2, not the -1 that asks for
    // a retry.
    EXPECT_EQ(-2, in.read(buf, sizeof buf, waitFor));
    EXPECT_EQ(-2, out.write(msg, 5, waitFor));
}

TEST(AsyncSSLStreamTest, DataThenOrderlyCloseReadsAsZero) {
    TlsPair pair;
    AsyncSSLOStream out(pair.server);
    EXPECT_EQ(pair.mServerFd, out.getFD());
    int waitFor = 0;
    std::string got;
    char buf[8];
    AsyncSSLIStream in(pair.client);
    EXPECT_EQ(-1, in.read(buf, sizeof buf, waitFor));
    EXPECT_EQ(1, waitFor);
    char msg[] = "ping";
    EXPECT_EQ(4, out.write(msg, 4, waitFor));
    EXPECT_EQ(4, pair.readClient(got, waitFor));
    EXPECT_EQ("ping", got);
    // Sends the close-notify alert while the TCP connection stays open, so the 0 comes from the
    // TLS close itself.
    SSL_shutdown(pair.server);
    EXPECT_EQ(0, pair.readClient(got, waitFor));
}

// Neither ending carries a close-notify, so the data may have been cut short. Even the plain TCP
// end of stream must therefore give -2 and not 0.
TEST(AsyncSSLStreamTest, ResetOrTruncatedConnectionReadsAsError) {
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "eof without close-notify");
        TlsPair pair;
        if (reset)
            resetClose(pair.mServerFd);
        else
            close(pair.mServerFd);
        // Keeps the destructor from closing the number again, which could by then belong to
        // another descriptor.
        pair.mServerFd = -1;
        std::string got;
        int waitFor = 0;
        EXPECT_EQ(-2, pair.readClient(got, waitFor));
        // OpenSSL's error queue belongs to the thread, not the connection; an entry left behind
        // could distort the result of a later call on another stream.
        EXPECT_EQ(0u, ERR_peek_error()) << "error queue cleared";
    }
}
