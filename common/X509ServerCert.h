#pragma once
// The server certificate of an established TLS session: the check of the
// host name the agent wanted to reach, the public key, and the SHA-1
// fingerprint text shown to the user. Used on the main loop after the
// handshake; the certificate is owned, the SSL is not.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

// The certificate's SHA-1 fingerprint as "xx:xx:...", lower case, 59
// characters in a 60-byte buffer; a smaller buffer gets the text cut and
// terminated. 0, or -1 when the digest cannot be made.
int ssl_cert_SHA1_digest(const X509* cert, char* out, int outSize);

class X509ServerCert {
public:
    // Throws Exception "Failed to get peer's certificate" without one.
    explicit X509ServerCert(SSL* ssl);
    ~X509ServerCert();
    X509ServerCert(const X509ServerCert&) = delete;
    X509ServerCert& operator=(const X509ServerCert&) = delete;

    // RFC 6125 matching (subject alternative names first, the common name
    // without them, a wildcard only as the whole left-most label); throws
    // Exception on a mismatch.
    void CheckCertCommonName(std::string host);
    // The caller frees the key.
    EVP_PKEY* getPKey();

    // The fingerprint of the first certificate of a PEM file; 0 or -1.
    static int getCertSHA1Digest(const char* pemFile, char* out, int outSize);
    // Writes key and certificate (self-signed when issuerFile is null) to
    // outFile; 0, or -1 with nothing written when the key, the issuer or the
    // file fails.
    static int createSelfSignCert(const char* outFile, int days, const char* commonName,
                                  const char* issuerFile);

private:
    X509* mCert;
};
