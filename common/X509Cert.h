#pragma once
// The subject and issuer one-line names of a certificate (OpenSSL's
// "/CN=.../O=..." form, at most 255 characters each), read from PEM text
// before an authority the user accepted is loaded. Any thread.
#include <string>

struct X509Cert {
    std::string subject;
    std::string issuer;
};

// 0 and the names filled, or -1 when the text holds no certificate.
int analizePEMCertificate(const char* pemText, X509Cert& out);
