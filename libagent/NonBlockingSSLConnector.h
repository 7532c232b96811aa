#pragma once
// Drives the TLS client handshake of an SSLSocket (TCP up, proxy tunnel, if
// any, open) on the main loop and reports once to its notifier: 0 with an
// empty message when it stands, -1 with OpenSSL's verification result and a
// message when it fails, -2 when the time-out passes.
//
// It also carries the user's acceptance of a certificate that failed
// verification ("/config/untrustedCertificate"). A verification failure
// records the certificate to accept: the self-signed authority of the
// peer's chain for result 19, otherwise the peer's own. Once the user has
// set trustCert, the next handshakes still verify: a recorded authority
// joins this session's trust store (chain, dates and host name are checked
// against it, and after a handshake that succeeded with it the authority is
// stored under "/config/extTrustedCA"), and a recorded peer certificate
// passes only when the peer presents exactly that certificate.
//
// Main thread only. The connector owns itself: it is deleted just before it
// reports, or by cancelNotify (which also withdraws a queued report). The
// socket and the notifier are not owned and must outlive it.
#include "libagent/EventHandler.h"
#include "libagent/GenericCommand.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/NBConnectNotifier.h"

#include <openssl/ssl.h>

#include <string>

class SSLSocket;
class ServiceDispatcher;

class NonBlockingSSLConnector : public EventHandler, public IdleServiceHandler, public GenericCommand {
public:
    struct IssuerNames {
        std::string caName;
        std::string organization;
        std::string organizationUnit;
    };

    static void* notifyOnConnect(SSLSocket* socket, NBConnectNotifier* notifier, int timeoutSeconds);
    // Null is ignored.
    static void cancelNotify(void* handle);

    void handleEvents() override;
    void IdleHandler() override;
    // The report of a handshake that ended inside notifyOnConnect.
    void operator()() override;

    // The CN, O and OU of a one-line name ("/C=../O=../CN=..") as the user
    // interface shows them: each piece runs to the next "/"; a later entry of
    // a kind replaces an earlier one.
    static IssuerNames cutIssuer(const std::string& issuerOneLine);
    // PEM of a DER certificate, 64 base64 characters a line.
    static std::string toPEM(const std::string& der);

private:
    NonBlockingSSLConnector(SSLSocket* socket, NBConnectNotifier* notifier, int timeoutSeconds);
    ~NonBlockingSSLConnector() override;

    void trustCertFlow();
    void updateFingerprint(int verifyResult);
    void callBack(int rc, int verifyResult, const std::string& message);
    static int pinnedVerifyCallback(int ok, X509_STORE_CTX* store);

    ServiceDispatcher* mDispatcher;
    NBConnectNotifier* mNotifier;
    SSLSocket* mSocket;
    bool mConstructed;
    int mKeptRC;
    int mKeptVerifyResult;
    bool mStoreAuthority;
    // DER of the accepted certificate this session trusts, empty when none.
    std::string mTrustedCertificate;
};
