/*
 * Builds an RSA key and an X.509 certificate in memory and writes both out as PEM. init stores the
 * request, then create runs its steps in a fixed order: load the issuer's pair unless self-signed,
 * fill in the certificate, sign it, write it. The steps pass their results on through the member
 * pointers, and the first failure stops the rest. Each create needs an init before it, because the
 * steps overwrite those pointers without freeing what an earlier run left there.
 */
#include "common/SignedCertificate.h"

#include "common/Dlog.h"
#include "common/DurableFile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Turns OpenSSL's nonzero success into 0, so calls can be chained with || and stop at the first
// failure. The first -1 has OpenSSL measure the string, the second appends the entry, so call
// order is the order within the name.
int addNameEntry(X509_NAME* name, const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1, 0)
               ? 0
               : -1;
}

}  // namespace

SignedCertificate::SignedCertificate()
    : mCert(nullptr),
      mKey(nullptr),
      mIssuerCert(nullptr),
      mIssuerKey(nullptr),
      mExtCtx(),
      mKeyBits(2048),
      mSerial(1),
      mSelfSigned(true),
      mDays(0) {}

SignedCertificate::~SignedCertificate() { freeMembers(); }

void SignedCertificate::freeMembers() {
    // The OpenSSL free functions accept null, so this also works after a run that stopped halfway.
    // Nulling the pointers afterwards keeps a second call, such as the destructor's after init,
    // from freeing them twice.
    X509_free(mCert);
    EVP_PKEY_free(mKey);
    X509_free(mIssuerCert);
    EVP_PKEY_free(mIssuerKey);
    mCert = nullptr;
    mKey = nullptr;
    mIssuerCert = nullptr;
    mIssuerKey = nullptr;
}

void SignedCertificate::init(const char* outFile, int serial, int days, const char* commonName,
                             const char* issuerFile) {
    freeMembers();
    mOutFile = outFile ? outFile : "";
    mSerial = serial;
    mDays = days;
    mCommonName = commonName ? commonName : "";
    mSelfSigned = issuerFile == nullptr;
    mIssuerFile = issuerFile ? issuerFile : "";
}

int SignedCertificate::create() {
    // Errors left in this thread's queue by earlier OpenSSL calls would otherwise be logged below
    // as this run's.
    ERR_clear_error();
    int rc = 0;
    if (!mSelfSigned) rc = initIssuer();
    if (rc == 0) rc = createUnSinged();
    if (rc == 0) rc = signCert();
    if (rc == 0) rc = writeToFile();
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        DlogFunc(DLOG_ERROR, "Creat SignedCertificate %s", text);
    }
    return rc;
}

int SignedCertificate::initIssuer() {
    FILE* file = fopen(mIssuerFile.c_str(), "r");
    if (!file) return -1;
    // Both reads continue from the same file position, so the key must precede the certificate: a
    // certificate placed first would be skipped in the search for the key.
    mIssuerKey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    if (mIssuerKey) mIssuerCert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return mIssuerKey && mIssuerCert ? 0 : -1;
}

int SignedCertificate::addExtension(int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &mExtCtx, nid, value);
    if (!ext) return -1;
    int added = X509_add_ext(mCert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    return added ? 0 : -1;
}

int SignedCertificate::createUnSinged() {
    mKey = EVP_RSA_gen(static_cast<unsigned>(mKeyBits));
    mCert = X509_new();
    if (!mKey || !mCert) return -1;
    // The version field counts from zero, so 2 means v3, which extensions require. Validity starts
    // 86400 seconds, one day, before now, so a peer whose clock is slightly behind still accepts
    // the certificate.
    if (!X509_set_version(mCert, 2) || !ASN1_INTEGER_set(X509_get_serialNumber(mCert), mSerial) ||
        !X509_gmtime_adj(X509_getm_notBefore(mCert), -86400) ||
        !X509_gmtime_adj(X509_getm_notAfter(mCert), static_cast<long>(mDays) * 86400) ||
        !X509_set_pubkey(mCert, mKey))
        return -1;
    X509_NAME* issuer = X509_get_issuer_name(mCert);
    if (addNameEntry(issuer, "C", "  ") || addNameEntry(issuer, "ST", " ") ||
        addNameEntry(issuer, "L", " ") || addNameEntry(issuer, "O", " "))
        return -1;
    X509_NAME* subject = X509_get_subject_name(mCert);
    if (addNameEntry(subject, "CN", mCommonName.c_str()) || addNameEntry(subject, "C", "  ") ||
        addNameEntry(subject, "O", "Self issued"))
        return -1;
    // The public key must already be set here, since the "hash" identifier is computed from it,
    // and addExtension needs this context filled in.
    X509V3_set_ctx(&mExtCtx, mSelfSigned ? mCert : mIssuerCert, mCert, nullptr, nullptr, 0);
    if (addExtension(NID_basic_constraints, mSelfSigned ? "CA:TRUE" : "CA:FALSE")) return -1;
    if (!mSelfSigned && (addExtension(NID_subject_key_identifier, "hash") ||
                         addExtension(NID_authority_key_identifier, "keyid:always")))
        return -1;
    return 0;
}

int SignedCertificate::signCert() {
    // X509_sign answers the signature's length, hence the > 0 test. It must follow the last change
    // to the certificate, because the signature covers the extensions too.
    return X509_sign(mCert, mSelfSigned ? mKey : mIssuerKey, EVP_sha256()) > 0 ? 0 : -1;
}

int SignedCertificate::writeToFile() {
    DlogFunc(DLOG_DEBUG, "X509_print_fp");
    X509_print_fp(stdout, mCert);
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pem || !PEM_write_bio_PrivateKey(pem.get(), mKey, nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_X509(pem.get(), mCert))
        return -1;
    char* bytes = nullptr;
    // bytes points into memory the BIO owns, so it is copied while pem is still alive.
    const long length = BIO_get_mem_data(pem.get(), &bytes);
    // It holds the private key: only the agent may read it.
    const DurableFile::Result written = DurableFile::write(mOutFile, std::string(bytes, static_cast<size_t>(length)));
    if (!written) {
        DlogFunc(DLOG_ERROR, "Cannot write %s: %s", mOutFile.c_str(), written.describe().c_str());
        return -1;
    }
    return 0;
}
