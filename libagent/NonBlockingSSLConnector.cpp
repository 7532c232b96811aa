/*
 * Runs a TLS handshake in steps, each started by the socket becoming ready in the direction
 * OpenSSL last asked for. The constructor registers with the dispatcher, applies any certificate
 * the user accepted earlier, then makes the first step itself. An outcome goes through callBack,
 * which deletes the object and notifies at once, or, while the constructor is still running, keeps
 * the result and queues operator() to deliver it. A verification failure is first written to the
 * database, where a later session's trustCertFlow reads it back together with the user's decision.
 */
#include "libagent/NonBlockingSSLConnector.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLSocket.h"
#include "common/StringUtils.h"
#include "common/X509ServerCert.h"
#include "db/DB.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/UntrustedCertificateRecord.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

const int kSelectNone = 0;
const int kSelectRead = 1;
const int kSelectWrite = 2;
const int kSelfSignedInChain = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Given a null buffer, i2d_X509 allocates one that must be released with OPENSSL_free. A null
// certificate or a failed encoding gives an empty string.
std::string derOf(const X509* cert) {
    unsigned char* buffer = nullptr;
    int length = cert ? i2d_X509(cert, &buffer) : 0;
    if (length <= 0) return "";
    std::string der(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    OPENSSL_free(buffer);
    return der;
}

std::string issuerOf(const X509* cert) {
    // X509_NAME_oneline cuts a longer name to 255 characters and the terminator.
    char text[256] = "";
    X509_NAME_oneline(X509_get_issuer_name(cert), text, sizeof text);
    return text;
}

// The slot under which a session's SSL points at its connector.
int connectorIndex() {
    // Allocated once per process, so the constructor, the destructor and the verify callback all
    // use the same slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Turns a missing database into null, so that a handshake goes on without the stored acceptance
// instead of throwing into the main loop.
DBInterface* database() {
    try {
        return DB::instance();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "NonBlockingSSLConnector: no configuration database: %s", e.what());
        return nullptr;
    }
}

// The certificate the user would accept for this failure.
// A failed verification leaves no peer certificate, only the chain the
// peer sent, its own certificate first.
X509* certificateToTrust(SSL* ssl, int verifyResult) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    const int length = chain ? sk_X509_num(chain) : 0;
    if (length == 0) return nullptr;
    if (verifyResult == kSelfSignedInChain) {
        // Searches from the far end, where the root normally stands: for a chain of peer,
        // intermediate and root, i = 2 is tried first and returned if self-signed. The result is
        // borrowed from the SSL's chain and must not be freed.
        for (int i = length - 1; i >= 0; --i) {
            X509* cert = sk_X509_value(chain, i);
            if (X509_get_extension_flags(cert) & EXFLAG_SS) return cert;
        }
    }
    return sk_X509_value(chain, 0);
}

// A copy of the context's trusted certificates plus the accepted authority,
// so that the acceptance widens only this session.
bool joinSessionStore(SSL* ssl, X509* authority) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return false;
    // The get1 call returns a new stack holding its own references, hence the pop_free below.
    STACK_OF(X509)* trusted = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)));
    bool ok = trusted != nullptr;
    for (int i = 0; ok && i < sk_X509_num(trusted); ++i)
        ok = X509_STORE_add_cert(store, sk_X509_value(trusted, i)) == 1;
    sk_X509_pop_free(trusted, X509_free);
    ok = ok && X509_STORE_add_cert(store, authority) == 1 && SSL_set1_verify_cert_store(ssl, store) == 1;
    // Drops only the local reference; after a successful set1 call the SSL holds its own.
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

}  // namespace

void* NonBlockingSSLConnector::notifyOnConnect(SSLSocket* socket, NBConnectNotifier* notifier,
                                               int timeoutSeconds) {
    return new NonBlockingSSLConnector(socket, notifier, timeoutSeconds);
}

void NonBlockingSSLConnector::cancelNotify(void* handle) {
    delete static_cast<NonBlockingSSLConnector*>(handle);
}

NonBlockingSSLConnector::NonBlockingSSLConnector(SSLSocket* socket, NBConnectNotifier* notifier,
                                                 int timeoutSeconds)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "NonBlockingSSLConnector"),
      mDispatcher(ServiceDispatcher::instance()),
      mNotifier(notifier),
      mSocket(socket),
      mConstructed(false),
      mKeptRC(0),
      mKeptVerifyResult(0),
      mStoreAuthority(false) {
    setSocket(socket->getSocket());
    // No direction is watched until SSL_connect says which one it needs.
    setSelectType(kSelectNone);
    setInterval(static_cast<unsigned>(timeoutSeconds));
    mDispatcher->registerSocketHandler(this);
    mDispatcher->registerIdleHandler(this);
    // Must precede the first handshake step, because pinnedVerifyCallback finds the connector
    // through this slot from inside SSL_connect.
    SSL_set_ex_data(mSocket->getSSL(), connectorIndex(), this);
    trustCertFlow();
    handleEvents();
    // Until this is set, callBack must not delete the object: notifyOnConnect has yet to return it
    // as the handle.
    mConstructed = true;
}

NonBlockingSSLConnector::~NonBlockingSSLConnector() {
    mDispatcher->unregisterSocketHandler(this);
    mDispatcher->unregisterIdleHandler(this);
    mDispatcher->cancelDeferred(this);
    // The SSL outlives the connector, so the slot must not keep pointing at freed memory.
    SSL_set_ex_data(mSocket->getSSL(), connectorIndex(), nullptr);
}

void NonBlockingSSLConnector::trustCertFlow() {
    DBInterface* db = database();
    if (!db) return;
    UntrustedCertificateRecord record = UntrustedCertificateRecord::read(*db);
    // Without both the user's consent and a certificate, the context's own verification applies
    // unchanged.
    if (!record.trustCert || record.certificate.empty()) return;
    const std::string der = StringUtils::base64Decode(record.certificate);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr accepted(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (!accepted) {
        ERR_clear_error();
        DlogFunc(DLOG_ERROR, "NonBlockingSSLConnector: the accepted certificate cannot be read");
        return;
    }
    SSL* ssl = mSocket->getSSL();
    if (record.isUntrustedCA) {
        if (!joinSessionStore(ssl, accepted.get())) {
            DlogFunc(DLOG_ERROR, "NonBlockingSSLConnector: cannot trust the accepted authority");
            return;
        }
        mStoreAuthority = true;
    } else {
        // This replaces the context's callback for this session, which is why pinnedVerifyCallback
        // calls that one itself for whatever it does not accept.
        SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, pinnedVerifyCallback);
    }
    // Reached only once the trust is in place; the early returns leave it empty.
    mTrustedCertificate = der;
}

// The context's own verification, except that a peer presenting exactly the
// accepted certificate passes.
int NonBlockingSSLConnector::pinnedVerifyCallback(int ok, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<NonBlockingSSLConnector*>(SSL_get_ex_data(ssl, connectorIndex())) : nullptr;
    // OpenSSL may call this several times for one chain. The comparison uses the peer's own
    // certificate, not the one at the current depth, so an error on an issuer is also passed over
    // when the peer is the accepted one.
    if (!ok && self && derOf(X509_STORE_CTX_get0_cert(store)) == self->mTrustedCertificate) return 1;
    SSL_verify_cb own = ssl ? SSL_CTX_get_verify_callback(SSL_get_SSL_CTX(ssl)) : nullptr;
    return own ? own(ok, store) : ok;
}

void NonBlockingSSLConnector::handleEvents() {
    SSL* ssl = mSocket->getSSL();
    const int fd = mSocket->getSocket();
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could make a plain wait look like a failure.
    ERR_clear_error();
    const int ret = SSL_connect(ssl);
    if (ret == 1) {
        DlogFunc(DLOG_DEBUG, "Non-blocking SSL socket %d connected successfully", fd);
        callBack(NB_CONNECT_OK, 0, "");
        return;
    }
    const int code = SSL_get_error(ssl, ret);
    // The usual first result: the hello has been sent and the server's answer is awaited. The next
    // readiness event calls SSL_connect again, which resumes where it stopped.
    if (code == SSL_ERROR_WANT_READ) {
        setSelectType(kSelectRead);
        return;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
        setSelectType(kSelectWrite);
        return;
    }
    if (code == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        DlogFunc(DLOG_ERROR, "Non-blocking SSL error syscall (%d)", code);
        callBack(NB_CONNECT_FAILED, -1, "Failed to connect");
        return;
    }
    DlogFunc(DLOG_DEBUG, "Non-blocking SSL socket %d FAILED to connect (%d)", fd, code);
    std::string message;
    // Empties the queue, oldest entry first. All entries are traced, but the message keeps the
    // first reason text found: with two errors queued, the second fills it only if the first has
    // none.
    while (unsigned long error = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        DlogFunc(DLOG_DEBUG, "%s", text);
        if (message.empty()) {
            const char* reason = ERR_reason_error_string(error);
            message = reason ? reason : "";
        }
    }
    const int verifyResult = static_cast<int>(SSL_get_verify_result(ssl));
    // The context keeps the names of its last failure; they belong to this
    // handshake only when its verification failed.
    if (verifyResult != X509_V_OK) {
        const SSLCtx* ctx = mSocket->getCtx();
        if (!ctx->getFailedSubject().empty() && !ctx->getFailedIssuer().empty())
            message = "Failed to verify certificate (name = " + ctx->getFailedSubject() +
                      "; issuer = " + ctx->getFailedIssuer() + ")";
        // Must come before callBack, which may delete this object; the notifier then runs after
        // the attempt to record the certificate.
        updateFingerprint(verifyResult);
    }
    callBack(NB_CONNECT_FAILED, verifyResult, message);
}

void NonBlockingSSLConnector::updateFingerprint(int verifyResult) {
    X509* cert = certificateToTrust(mSocket->getSSL(), verifyResult);
    DBInterface* db = database();
    if (!cert || !db) return;
    UntrustedCertificateRecord record;
    const IssuerNames names = cutIssuer(issuerOf(cert));
    record.caName = names.caName;
    record.organization = names.organization;
    record.organizationUnit = names.organizationUnit;
    // Tells trustCertFlow later which way to trust: as an authority in the store, or as one exact
    // peer certificate.
    record.isUntrustedCA = verifyResult == kSelfSignedInChain;
    const std::string der = derOf(cert);
    record.certificate = StringUtils::base64Encode(der.data(), static_cast<unsigned>(der.size()));
    char fingerprint[60] = "";
    if (ssl_cert_SHA1_digest(cert, fingerprint, sizeof fingerprint) != 0)
        DlogFunc(DLOG_DEBUG, "Failed to digest server certificate");
    record.sha1Fingerprint = fingerprint;
    // An acceptance holds for the certificate it was given on, never another.
    const UntrustedCertificateRecord stored = UntrustedCertificateRecord::read(*db);
    // If the user accepted certificate A and the peer now fails with B, B is written with
    // trustCert false; if A fails again, the acceptance stays.
    record.trustCert = stored.trustCert && stored.certificate == record.certificate;
    if (!record.write(*db)) DlogFunc(DLOG_DEBUG, "FAILD to set CA details: %s", "refused");
}

void NonBlockingSSLConnector::IdleHandler() {
    DlogFunc(DLOG_DEBUG, "Non-blocking SSL socket %d timed out after %d seconds", mSocket->getSocket(),
             static_cast<int>(getInterval()));
    callBack(NB_CONNECT_TIMEOUT, 0, "");
}

void NonBlockingSSLConnector::callBack(int rc, int verifyResult, const std::string& message) {
    // The authority is stored only after a handshake that succeeded, and before the delete below,
    // as it is built from a member.
    if (mStoreAuthority && rc == NB_CONNECT_OK) {
        DBInterface* db = database();
        if (db) (void)UntrustedCertificateRecord::writeTrustedCA(*db, toPEM(mTrustedCertificate));
    }
    mStoreAuthority = false;
    if (mConstructed) {
        const int fd = mSocket->getSocket();
        NBConnectNotifier* notifier = mNotifier;
        // Everything notify needs is a local or a parameter by now, as no member may be read after
        // this.
        delete this;
        notifier->notify(fd, static_cast<NBConnectRC>(rc), verifyResult, message);
        return;
    }
    mKeptRC = rc;
    mKeptVerifyResult = verifyResult;
    // The outcome is settled, so neither a socket event nor a time-out may produce a second one
    // while the report is queued.
    setSelectType(kSelectNone);
    mDispatcher->unregisterIdleHandler(this);
    mDispatcher->execLater(this);
}

// Runs from the dispatcher after the constructor has returned, so the object can now be deleted. A
// cancelNotify before this point withdraws the call through the destructor.
void NonBlockingSSLConnector::operator()() {
    const int fd = mSocket->getSocket();
    NBConnectNotifier* notifier = mNotifier;
    const int rc = mKeptRC;
    const int verifyResult = mKeptVerifyResult;
    delete this;
    notifier->notify(fd, static_cast<NBConnectRC>(rc), verifyResult, "");
}

NonBlockingSSLConnector::IssuerNames NonBlockingSSLConnector::cutIssuer(const std::string& issuerOneLine) {
    IssuerNames names;
    if (issuerOneLine.empty()) return names;
    // The added "/" ends the last entry like the others. For "/C=X/O=Org/CN=Root" the pieces are
    // "C=X" (1 to 4), "O=Org" (5 to 10) and "CN=Root" (11 to 18), giving organization "Org" and
    // caName "Root".
    const std::string text = issuerOneLine + "/";
    // The leading "/" is no part of the first entry: kept, it would read "=name".
    size_t start = text[0] == '/' ? 1 : 0;
    size_t end = text.find('/', 1);
    while (end != std::string::npos) {
        const std::string piece = text.substr(start, end - start);
        // A piece that contains the tag is at least as long as it, so substr cannot throw. "OU="
        // does not contain "O=", so testing O first does not catch a plain OU entry.
        if (piece.find("CN=") != std::string::npos)
            names.caName = piece.substr(3);
        else if (piece.find("O=") != std::string::npos)
            names.organization = piece.substr(2);
        else if (piece.find("OU=") != std::string::npos)
            names.organizationUnit = piece.substr(3);
        start = end + 1;
        end = text.find('/', start);
    }
    return names;
}

std::string NonBlockingSSLConnector::toPEM(const std::string& der) {
    const std::string body = StringUtils::base64Encode(der.data(), static_cast<unsigned>(der.size()));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // A body of 100 characters gives lines of 64 and 36. The last line break is dropped below
    // because the footer brings its own.
    for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    pem.pop_back();
    return pem + "\n-----END CERTIFICATE-----";
}
