#pragma once
// Generates an RSA key and an X.509 v3 certificate for it, self-signed or
// signed by the key and certificate of an issuer PEM file, and writes key and
// certificate (PEM) to a file. One object per generation, one thread at a
// time; every OpenSSL object is owned and freed together.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

class SignedCertificate {
public:
    SignedCertificate();
    ~SignedCertificate();
    SignedCertificate(const SignedCertificate&) = delete;
    SignedCertificate& operator=(const SignedCertificate&) = delete;

    // A null issuerFile makes the certificate self-signed.
    void init(const char* outFile, int serial, int days, const char* commonName,
              const char* issuerFile);
    // 0, or -1 with the OpenSSL errors logged.
    int create();

private:
    int initIssuer();
    int createUnSinged();
    int signCert();
    int writeToFile();
    int addExtension(int nid, const char* value);
    void freeMembers();

    X509* mCert;
    EVP_PKEY* mKey;
    X509* mIssuerCert;
    EVP_PKEY* mIssuerKey;
    X509V3_CTX mExtCtx;
    int mKeyBits;
    int mSerial;
    bool mSelfSigned;
    std::string mOutFile;
    int mDays;
    std::string mCommonName;
    std::string mIssuerFile;
};
