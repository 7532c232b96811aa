/*
 * Parses a PEM text in memory and copies the subject and issuer names out; a text that fails to
 * parse leaves the output untouched.
 */
#include "common/X509Cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

int analizePEMCertificate(const char* pemText, X509Cert& out) {
    BIO* bio = pemText ? BIO_new_mem_buf(pemText, -1) : nullptr;
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) {
        // Drops the parse errors from the thread's OpenSSL queue, where a later check could take
        // them for its own.
        ERR_clear_error();
        return -1;
    }
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    out.subject = text;
    X509_NAME_oneline(X509_get_issuer_name(cert), text, sizeof text);
    out.issuer = text;
    X509_free(cert);
    return 0;
}
