#pragma once
// Certificates for TLS tests, made with the openssl command in a folder the
// caller owns: two authorities and server certificates signed by either, by
// themselves, or with chosen validity dates. Each server file "<name>.pem"
// holds the key, the certificate and, on request, the issuing authority.
#include <string>

class TestCertificates {
public:
    struct Server {
        std::string name;
        std::string subject = "/CN=localhost";
        std::string altNames = "DNS:localhost,IP:127.0.0.1";  // empty: none
        std::string issuer = "ca";                             // "ca", "ca2" or "self"
        std::string startDate;  // openssl ca form, e.g. "20200101000000Z"; empty: now
        std::string endDate;    // empty: 30 days on
        bool withChain = false;
    };

    // Creates the authorities "ca" (CN=Zovra Test CA) and "ca2".
    explicit TestCertificates(const std::string& dir);

    // Path of "<name>.pem".
    std::string makeServer(const Server& server);
    // A further authority "<name>" with the given subject ("/C=../O=../CN=..").
    void makeAuthority(const std::string& name, const std::string& subject);
    // An authority of its own whose validity is over.
    std::string makeExpiredAuthority(const std::string& name);

    std::string pem(const std::string& name) const { return mDir + "/" + name + ".pem"; }
    std::string crt(const std::string& name) const { return mDir + "/" + name + ".crt"; }
    // DER bytes of "<name>.crt".
    std::string der(const std::string& name) const;

    // Runs a shell command; throws with its output when it fails.
    static std::string run(const std::string& command);

private:
    std::string mDir;
};
