#pragma once
// The certificate that last failed verification, as the user interface
// shows it ("/config/untrustedCertificate"): the issuer's names, its SHA-1
// fingerprint, the certificate itself (base64 of its DER), whether it is an
// authority, and trustCert, which only the user interface sets true.
// Plain value; read and write belong to the main thread.
#include <string>

class DBInterface;

struct UntrustedCertificateRecord {
    static const char* const kPath;
    static const char* const kTrustedCAPath;

    std::string caName;
    std::string organization;
    std::string organizationUnit;
    std::string sha1Fingerprint;
    std::string certificate;
    bool isUntrustedCA = false;
    bool trustCert = false;

    // The stored record; an empty one when none is stored or it cannot be read.
    static UntrustedCertificateRecord read(DBInterface& db);
    // Replaces the stored record in one transaction; false when refused.
    bool write(DBInterface& db) const;
    // Stores pem as the accepted authority ("/config/extTrustedCA").
    static bool writeTrustedCA(DBInterface& db, const std::string& pem);
};
