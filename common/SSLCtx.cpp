/*
 * Builds an OpenSSL context with a TLS 1.2 floor and a cipher list for its role, then lets the
 * caller fill the trust store and choose how peers are verified. SSL_new copies the verify mode
 * and callback into each session, so a policy must be chosen before the SSLSocket is created.
 * During a handshake the static callbacks find their SSLCtx through the ex data that SSLSocket
 * stored on the session. Loading a server certificate or a single authority throws on failure,
 * while loading a trust file or folder only logs.
 */
#include "common/SSLCtx.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "common/SSLConf.h"
#include "common/StringUtils.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

const char* SSL_CLIENT_CIPHER_LIST = "ALL:!aNULL:!ADH:!eNULL:!LOW:!EXP:!RC4:+HIGH:+MEDIUM";
// Order matters, because the server's preference is switched on: the GCM suites come first. Each
// suite authenticates with RSA, so TLS 1.2 clients need the server certificate to hold an RSA key.
const char* SSL_SERVER_CIPHER_LIST =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256";

namespace {

std::string fromEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// OpenSSL hangs the SSL on the store context, and the SSLSocket constructor hung the SSLCtx on the
// SSL under the same SSLConf index. The answer is null if either link is absent, so callers must
// check it.
SSLCtx* ctxOfStore(X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return nullptr;
    return static_cast<SSLCtx*>(SSL_get_ex_data(ssl, SSLConf::instance().getCtxIndex()));
}

// A null name gives an empty string; a long one is cut to 255 characters plus the terminator.
std::string oneLine(X509_NAME* name) {
    char text[256] = "";
    if (name) X509_NAME_oneline(name, text, sizeof text);
    return text;
}

}  // namespace

SSLCtx::SSLCtx(eSSLMethod kind) : mSSLCtx(nullptr) {
    SSLConf::instance();
    const bool server = kind == eSSLv23ServerMethod;
    const SSL_METHOD* method = server ? TLS_server_method() : TLS_client_method();
    if (!method) throw Exception("%s create of new SSL_CTX failed");
    mSSLCtx = SSL_CTX_new(method);
    if (!mSSLCtx) throw MemoryAllocFailedEx("ssl context: " + SSLConf::getAndClearError());
    SSL_CTX_set_mode(mSSLCtx, SSL_MODE_AUTO_RETRY);
    // The destructor does not run when a constructor throws, so the context has to be freed here,
    // after the error text is taken.
    if (SSL_CTX_set_min_proto_version(mSSLCtx, TLS1_2_VERSION) != 1) {
        std::string error = SSLConf::getAndClearError();
        SSL_CTX_free(mSSLCtx);
        throw Exception("Failed setting the lowest TLS version: " + error);
    }
    long options = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                   SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
    if (server) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
    SSL_CTX_set_options(mSSLCtx, options);
    // A failure leaves OpenSSL's previous list in force and the context usable, hence only a log
    // entry. The list governs TLS 1.2; TLS 1.3 suites are configured separately.
    if (SSL_CTX_set_cipher_list(mSSLCtx, server ? SSL_SERVER_CIPHER_LIST
                                                : SSL_CLIENT_CIPHER_LIST) != 1)
        DlogFunc(DLOG_ERROR, "Failed setting SSL_CTX_set_cipher_list - %s",
                 SSLConf::getAndClearError().c_str());
    // A client that skips verification trusts whoever answers.
    if (!server) SSL_CTX_set_verify(mSSLCtx, SSL_VERIFY_PEER, nullptr);
}

// Sessions hold their own reference to the SSL_CTX, but only a raw pointer to this object, which
// the verify callbacks follow.
SSLCtx::~SSLCtx() { SSL_CTX_free(mSSLCtx); }

// Options are only added to those already set, so the constructor's choices cannot be cleared
// here. Returns the resulting mask.
long SSLCtx::setSSLOptions(long options) { return SSL_CTX_set_options(mSSLCtx, options); }

// The file must start with the server's own certificate, followed by any intermediates. The key is
// loaded after it so that the two can be matched; the first failing step throws.
void SSLCtx::loadServerPEMCertificate(const char* path) {
    if (SSL_CTX_use_certificate_chain_file(mSSLCtx, path) != 1)
        throw Exception("Failed decoding certificate: " + SSLConf::getAndClearError());
    if (SSL_CTX_use_PrivateKey_file(mSSLCtx, path, SSL_FILETYPE_PEM) != 1)
        throw Exception("Failed loading private key: " + SSLConf::getAndClearError());
    if (SSL_CTX_check_private_key(mSSLCtx) != 1)
        throw Exception("Failed verifying private key: " + SSLConf::getAndClearError());
}

// The text is compared character by character with our own base64 encoding, so different line
// breaks or padding make the pin fail. An empty text refuses every peer.
void SSLCtx::enableClientCertPolicyVerifyAttachCert(const std::string& certText) {
    mAttachedCert = certText;
    SSL_CTX_set_verify(mSSLCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       verify_attached_cert_callback);
}

void SSLCtx::enableClientCertVerifyPolicy(const char*) {
    SSL_CTX_set_verify(mSSLCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       verify_callback);
}

// The null callback replaces one set by an earlier policy, so the policy called last decides.
void SSLCtx::enableClientCertVerifyPolicy() {
    SSL_CTX_set_verify(mSSLCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

void SSLCtx::enableClientCertVerifyPolicy(const unsigned char* der, int length) {
    // Adding comes first so that undecodable DER throws before the policy changes. An expired
    // authority is skipped without an error, and verification then rests on what else the store
    // holds.
    addTrustedCA(der, length);
    SSL_CTX_set_verify(mSSLCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

void SSLCtx::enableNasAuthorityPolicy() {
    const std::string path = Paths::get(PathId::NasAuthorityCert);
    std::ifstream in(path, std::ios::binary);
    std::string der;
    if (in) der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A missing file and an empty one end alike, in an exception rather than a policy without its
    // authority.
    if (der.empty()) throw Exception("Unable to read the NAS authority: " + path);
    enableClientCertVerifyPolicy(reinterpret_cast<const unsigned char*>(der.data()),
                                 static_cast<int>(der.size()));
}

void SSLCtx::addTrustedCA(const unsigned char* der, int length) {
    // d2i_X509 advances the pointer it is given, so it works on a copy.
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, length);
    if (!cert) throw Exception("Unable to decode embedded CA:" + SSLConf::getAndClearError());
    // The comparison is negative when notAfter has passed: an authority that ended yesterday gives
    // -1 and is dropped, one ending tomorrow gives 1 and is kept.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        X509_free(cert);
        return;
    }
    int added = X509_STORE_add_cert(SSL_CTX_get_cert_store(mSSLCtx), cert);
    // The store takes its own reference, so ours is released whether or not the add succeeded.
    X509_free(cert);
    if (added == 1) return;
    unsigned long code = ERR_peek_error();
    if (ERR_GET_LIB(code) == ERR_LIB_X509 &&
        ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        return;
    }
    throw Exception("Unable to store CA:" + SSLConf::getAndClearError());
}

void SSLCtx::loadTrustedCAs(const char* pemFile) {
    if (SSL_CTX_load_verify_locations(mSSLCtx, pemFile, nullptr) != 1)
        DlogFunc(DLOG_ERROR, "Failed to load trusted cas file: %s - %s", pemFile,
                 SSLConf::getAndClearError().c_str());
}

MachineTrustStore machineTrustStore() {
    // The OpenSSL calls return the names of the variables, not their values; fromEnv looks the
    // values up and turns an unset one into an empty string.
    return MachineTrustStore{fromEnv(X509_get_default_cert_file_env()), fromEnv(X509_get_default_cert_dir_env())};
}

void SSLCtx::loadMachineTrustedCAs() {
    if (SSL_CTX_set_default_verify_paths(mSSLCtx) != 1)
        DlogFunc(DLOG_ERROR, "Failed to load the system trusted cas: %s",
                 SSLConf::getAndClearError().c_str());
}

void SSLCtx::setTrustedCADir(const char* dir) {
    // A folder is searched by subject hash only when an issuer is needed, so success here does not
    // show that it holds usable certificates.
    if (SSL_CTX_load_verify_locations(mSSLCtx, nullptr, dir) != 1)
        DlogFunc(DLOG_ERROR, "Failed to set trusted ca dir: %s",
                 SSLConf::getAndClearError().c_str());
}

// Called for the certificates of the chain in turn; a 0 ends the handshake. OpenSSL's own verdict
// is ignored, since equality with the pin is the whole test.
int SSLCtx::verify_attached_cert_callback(int, X509_STORE_CTX* store) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    SSLCtx* ctx = ctxOfStore(store);
    if (!cert || !ctx || ctx->mAttachedCert.empty()) return 0;
    // With a null pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free must
    // release it.
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    if (length <= 0) return 0;
    std::string text = StringUtils::base64Encode(reinterpret_cast<char*>(der),
                                                 static_cast<unsigned>(length));
    OPENSSL_free(der);
    return text == ctx->mAttachedCert ? 1 : 0;
}

// Never turns a failure into a pass: it keeps OpenSSL's verdict and, on failure, stores the names
// for getFailedIssuer and getFailedSubject. Without a current certificate both names are empty.
int SSLCtx::verify_callback(int ok, X509_STORE_CTX* store) {
    if (ok) return ok;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    std::string subject = cert ? oneLine(X509_get_subject_name(cert)) : "";
    std::string issuer = cert ? oneLine(X509_get_issuer_name(cert)) : "";
    int error = X509_STORE_CTX_get_error(store);
    if (SSLCtx* ctx = ctxOfStore(store)) {
        ctx->mFailedIssuer = issuer;
        ctx->mFailedSubject = subject;
    }
    DlogFunc(DLOG_WARNING, "Failed to verify certificate (name = %s issuer =%s) error=%d",
             subject.c_str(), issuer.c_str(), error);
    return 0;
}
