/*
 * Ties a TCP descriptor to an OpenSSL session and manages both until closing. The caller either
 * starts a non-blocking connect and drives the handshake itself, or uses SSLConnect for both steps
 * at once. setHostName must come before the handshake, while the peer certificate getters give
 * results only after the peer has sent one. The destructor ends the session before closing the
 * descriptor.
 */
#include "common/SSLSocket.h"

#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/SSLConf.h"
#include "common/SSLCtx.h"
#include "common/StringUtils.h"
#include "common/X509ServerCert.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstring>

namespace {

// With *out null, i2d_X509 allocates the buffer. Every failure gives the pair 0 and null, so
// callers can test either.
int derOf(X509* cert, unsigned char** out) {
    *out = nullptr;
    if (!cert) return 0;
    int length = i2d_X509(cert, out);
    if (length <= 0) {
        *out = nullptr;
        return 0;
    }
    return length;
}

}  // namespace

// A descriptor passed in is bound to the session but not stored in mSocket, so getSocket() stays
// -1 and closeSocket() leaves it open.
SSLSocket::SSLSocket(SSLCtx* ctx, int fd)
    : mProxyHandle(nullptr), mProxyRelease(nullptr), mSSL(nullptr), mCtx(ctx), mSocket(-1) {
    SSLConf& conf = SSLConf::instance();
    mSSL = SSL_new(ctx->getCtx());
    if (!mSSL) throw Exception("Failed to cerate ssl socket: " + SSLConf::getAndClearError());
    // This entry is how the verify callbacks get from a session back to its SSLCtx.
    if (SSL_set_ex_data(mSSL, conf.getCtxIndex(), ctx) != 1 ||
        (fd >= 0 && SSL_set_fd(mSSL, fd) != 1)) {
        std::string error = SSLConf::getAndClearError();
        SSL_free(mSSL);
        throw Exception("Failed to cerate ssl socket: " + error);
    }
}

SSLSocket::~SSLSocket() {
    // A close notice may be sent only after a finished handshake, and it needs the descriptor
    // still open. The peer's answer is not awaited.
    if (SSL_is_init_finished(mSSL)) SSL_shutdown(mSSL);
    SSL_free(mSSL);
    ERR_clear_error();
    closeSocket();
}

int SSLSocket::Connect(const sockaddr_storage* addr, short port) {
    sockaddr_storage target;
    memcpy(&target, addr, sizeof target);
    // Port 40000 arrives in a short as -25536; the cast to uint16_t restores 40000 before the byte
    // swap.
    rs_set_port(htons(static_cast<uint16_t>(port)), reinterpret_cast<sockaddr*>(&target));
    const std::string failure = "Connection to ip " + IPAddress(*addr).str() + " port " +
                                StringUtils::i2s(static_cast<uint16_t>(port)) + " failed";
    int fd = rs_create(addr->ss_family, SOCK_STREAM, 0);
    if (fd < 0) throw Exception(failure);
    // Stored before the remaining steps, so that a throw leaves the descriptor for closeSocket()
    // to close.
    mSocket = fd;
    if (SetSocketBlockingMode(fd, false) != 0) throw Exception(failure);
    int rc = rs_connect(fd, reinterpret_cast<sockaddr*>(&target));
    if (rc == -1) throw Exception(failure);
    if (SSL_set_fd(mSSL, fd) != 1) throw Exception(failure + ": " + SSLConf::getAndClearError());
    return rc;
}

void SSLSocket::connectBlocking(const sockaddr* addr, bool keepAlive) {
    int fd = rs_create(addr->sa_family, SOCK_STREAM, 0);
    if (fd < 0) throw Exception("Connect to socket failed");
    if (rs_connect(fd, addr) != 0) {
        // mSocket is not set yet, so nothing else would close this descriptor.
        close(fd);
        throw Exception("Connect to socket failed");
    }
    if (keepAlive) SetSocketKeepAlive(fd, 120, 15, 4);
    mSocket = fd;
    // TCP is connected by now. Any failure here, a rejected certificate included, gives the same
    // message; names recorded by the verify callback remain in the SSLCtx.
    if (SSL_set_fd(mSSL, fd) != 1 || SSL_connect(mSSL) != 1) {
        ERR_clear_error();
        throw Exception("connection refused");
    }
}

// The address must already be in network byte order, as it is stored unchanged; only the port is
// converted.
void SSLSocket::SSLConnect(rs_in_addr address, short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connectBlocking(reinterpret_cast<sockaddr*>(&addr), true);
}

// The port is taken from addr, so it must be filled in beforehand.
void SSLSocket::SSLConnect(const sockaddr_storage* addr) {
    connectBlocking(reinterpret_cast<const sockaddr*>(addr), false);
}

void SSLSocket::setHostName(const std::string& host) {
    bool ok;
    if (IPAddress(host.c_str(), 0).isValid()) {
        // An address is matched against the certificate's IP entries. No SNI is sent, since that
        // extension carries only host names.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mSSL), host.c_str()) == 1;
    } else {
        // Refuses a wildcard covering part of a label, such as www*, while a whole-label * still
        // matches.
        SSL_set_hostflags(mSSL, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(mSSL, host.c_str()) == 1 &&
             SSL_set_tlsext_host_name(mSSL, host.c_str()) == 1;
    }
    if (!ok) throw Exception("Failed to set the server name: " + SSLConf::getAndClearError());
}

int SSLSocket::getPeerCertificate(unsigned char** out) {
    X509* cert = SSL_get1_peer_certificate(mSSL);
    int length = derOf(cert, out);
    // SSL_get1 added a reference, which is dropped here; the DER in out is an independent copy.
    X509_free(cert);
    return length;
}

// The chain is borrowed from the session and must not be freed. With three certificates sent,
// index 2 is used; it need not be a root.
int SSLSocket::getLastPeerChainCertificate(unsigned char** out) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(mSSL);
    int count = chain ? sk_X509_num(chain) : 0;
    return derOf(count > 0 ? sk_X509_value(chain, count - 1) : nullptr, out);
}

// The buffer comes from OpenSSL's allocator, so free or delete would not match it.
void SSLSocket::freePeerCertificate(unsigned char* buffer) { OPENSSL_free(buffer); }

// Reads the common name of our own certificate, not the peer's. It stays empty without a
// certificate or a common name.
std::string SSLSocket::getClientName() {
    char name[256] = "";
    X509* own = SSL_get_certificate(mSSL);
    if (own)
        X509_NAME_get_text_by_NID(X509_get_subject_name(own), NID_commonName, name, sizeof name);
    return name;
}

EVP_PKEY* SSLSocket::VerifyCert(const char* host) {
    X509ServerCert cert(mSSL);
    // Throws on a mismatch before any key is fetched, so the caller then has nothing to free.
    cert.CheckCertCommonName(host ? host : "");
    return cert.getPKey();
}

EVP_PKEY* SSLSocket::getPKey() {
    X509ServerCert cert(mSSL);
    return cert.getPKey();
}

void SSLSocket::setProxyHandle(void* handle, void (*release)(void*)) {
    mProxyHandle = handle;
    mProxyRelease = release;
}

// May be called repeatedly: the handle and descriptor are reset once released, so the destructor's
// call after an explicit one does nothing.
void SSLSocket::closeSocket() {
    if (mProxyHandle && mProxyRelease) mProxyRelease(mProxyHandle);
    mProxyHandle = nullptr;
    mProxyRelease = nullptr;
    if (mSocket != -1) {
        shutdown(mSocket, SHUT_RDWR);
        close(mSocket);
        mSocket = -1;
    }
}
