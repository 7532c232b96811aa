/*
 * Holds a reference to the peer certificate of a TLS session for as long as the object lives and
 * matches it against the wanted host name. The fingerprint helper works on any certificate, so the
 * PEM file variant shares it. Making a self-signed certificate is handed on to SignedCertificate.
 */
#include "common/X509ServerCert.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/SignedCertificate.h"
#include "common/StringUtils.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

int ssl_cert_SHA1_digest(const X509* cert, char* out, int outSize) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert, EVP_sha1(), digest, &length) != 1 || length != 20) return -1;
    static const char kHex[] = "0123456789abcdef";
    int written = 0;
    for (unsigned i = 0; i < length && written < outSize; ++i) {
        // A byte 0x0a gives "0a:", so the 20 bytes make 60 characters.
        const char piece[3] = {kHex[digest[i] >> 4], kHex[digest[i] & 0xF], ':'};
        for (int j = 0; j < 3 && written < outSize; ++j) out[written++] = piece[j];
    }
    // The last character written gives way to the terminator. With 60 bytes of room that is the
    // final colon. An outSize of 0 writes nothing and still answers 0.
    if (written > 0) out[written - 1] = 0;
    return 0;
}

X509ServerCert::X509ServerCert(SSL* ssl) : mCert(nullptr) {
    // get1 takes a reference of its own, which the destructor releases.
    if (ssl) mCert = SSL_get1_peer_certificate(ssl);
    if (!mCert) throw Exception("Failed to get peer's certificate");
}

X509ServerCert::~X509ServerCert() { X509_free(mCert); }

void X509ServerCert::CheckCertCommonName(std::string host) {
    // Read for the error texts only; the match below does not use it.
    char commonName[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(mCert), NID_commonName, commonName,
                              sizeof commonName);
    const std::string lowerHost = StringUtils::toLower(host);
    int matched;
    // An address is compared with the certificate's IP entries, because X509_check_host looks at
    // DNS names.
    if (IPAddress(host.c_str(), 0).isValid())
        matched = X509_check_ip_asc(mCert, host.c_str(), 0);
    else
        matched = X509_check_host(mCert, host.data(), host.size(),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    // Only 1 is a match. 0 means a mismatch and a negative value an internal error, and both go on
    // to the exceptions.
    if (matched == 1) return;
    if (!*commonName) throw Exception("Invalid server's certificate - CN is missing.");
    throw Exception(std::string("The name on the server security certificate (") + commonName +
                    ") does not match the name of the server (" + lowerHost + ").");
}

EVP_PKEY* X509ServerCert::getPKey() { return X509_get_pubkey(mCert); }

int X509ServerCert::getCertSHA1Digest(const char* pemFile, char* out, int outSize) {
    FILE* file = fopen(pemFile, "r");
    if (!file) return -1;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (!cert) return -1;
    int rc = ssl_cert_SHA1_digest(cert, out, outSize);
    X509_free(cert);
    if (rc == 0) DlogFunc(DLOG_DEBUG, "X509 digest: %s", outSize > 0 ? out : "");
    return rc;
}

int X509ServerCert::createSelfSignCert(const char* outFile, int days, const char* commonName,
                                       const char* issuerFile) {
    SignedCertificate cert;
    cert.init(outFile, 0, days, commonName, issuerFile);
    return cert.create();
}
