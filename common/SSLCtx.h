#pragma once
// A TLS context for the agent's outbound connections (and a server context
// for tests and tools), with its trust store and peer-verification policy.
// Every context speaks TLS 1.2 or later. A client context verifies the peer
// from the start: chain, both ends of validity and, once the socket names
// the host (SSLSocket::setHostName), the host name; the policies only choose
// what is recorded or pinned.
// Owned by its user; used on the main loop, where handshakes run; it must
// outlive every SSLSocket made from it. The failure names persist until the
// next verification failure on this context overwrites them.
#include <openssl/ssl.h>

#include <string>

enum eSSLMethod {
    eSSLv3ClientMethod = 0,  // kept for callers; a TLS client like kind 1
    eSSLv23ClientMethod = 1,
    eSSLv23ServerMethod = 2,
};

// The trust store of an outside HTTPS peer reached by a client that builds
// no SSLCtx (libcurl, whose own default ignores OpenSSL's environment): the
// file and folder that OpenSSL's variables (SSL_CERT_FILE, SSL_CERT_DIR)
// name, as loadMachineTrustedCAs honours them. An empty one leaves the
// client's default paths. Read afresh on each call.
struct MachineTrustStore {
    std::string file;
    std::string dir;
};
MachineTrustStore machineTrustStore();

extern const char* SSL_CLIENT_CIPHER_LIST;
extern const char* SSL_SERVER_CIPHER_LIST;

class SSLCtx {
public:
    explicit SSLCtx(eSSLMethod kind);
    ~SSLCtx();
    SSLCtx(const SSLCtx&) = delete;
    SSLCtx& operator=(const SSLCtx&) = delete;

    SSL_CTX* getCtx() const { return mSSLCtx; }

    long setSSLOptions(long options);
    // Certificate chain and private key, PEM, from one file.
    void loadServerPEMCertificate(const char* path);

    // Pinning: only a chain made of exactly this certificate (base64 of its
    // DER) passes, whatever else is wrong with it.
    void enableClientCertPolicyVerifyAttachCert(const std::string& certText);
    // Full verification that records the names of a certificate that fails.
    // The issuer text of the callers is not used: an issuer name is only a
    // claim, so a self-signed server passes by pinning alone.
    void enableClientCertVerifyPolicy(const char* issuerPrefix);
    // Full verification without recording.
    void enableClientCertVerifyPolicy();
    // Full verification against this authority (DER) added to the store.
    void enableClientCertVerifyPolicy(const unsigned char* der, int length);
    // The same with the built-in NAS authority, read from its file.
    void enableNasAuthorityPolicy();

    // An authority whose validity has ended is skipped; a duplicate ignored.
    void addTrustedCA(const unsigned char* der, int length);
    // Failures are logged, not thrown.
    void loadTrustedCAs(const char* pemFile);
    // The platform's store (OpenSSL's default locations, which SSL_CERT_FILE
    // and SSL_CERT_DIR move).
    void loadMachineTrustedCAs();
    void setTrustedCADir(const char* dir);

    const std::string& getFailedIssuer() const { return mFailedIssuer; }
    const std::string& getFailedSubject() const { return mFailedSubject; }

    static int verify_attached_cert_callback(int ok, X509_STORE_CTX* store);
    static int verify_callback(int ok, X509_STORE_CTX* store);

private:
    SSL_CTX* mSSLCtx;
    std::string mAttachedCert;
    std::string mFailedIssuer;
    std::string mFailedSubject;
};
