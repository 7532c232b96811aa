#include "common/Exception.h"
#include "common/Paths.h"
#include "common/SSLConf.h"
#include "common/SSLCtx.h"
#include "common/SSLSocket.h"
#include "common/StringUtils.h"
#include "common/X509Cert.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<TempDir> gDir;
std::unique_ptr<TestCertificates> gCerts;

std::string base64Der(const std::string& der) {
    return StringUtils::base64Encode(der.data(), static_cast<unsigned>(der.size()));
}

// The outcome of one client handshake against a test server.
struct Outcome {
    bool connected = false;
    long verifyResult = X509_V_OK;
};

Outcome handshake(SSLCtx& client, SSL_CTX* serverCtx, const std::string& host) {
    TLSTestServer server(serverCtx);
    SSLSocket socket(&client, -1);
    if (!host.empty()) socket.setHostName(host);
    Outcome out;
    try {
        socket.SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(server.port()));
        out.connected = true;
    } catch (const Exception& e) {
        EXPECT_EQ("connection refused", e.getMessage());
    }
    out.verifyResult = SSL_get_verify_result(socket.getSSL());
    return out;
}

class ServerCtx {
public:
    explicit ServerCtx(const std::string& pemFile) : mCtx(eSSLv23ServerMethod) {
        mCtx.loadServerPEMCertificate(pemFile.c_str());
    }
    SSL_CTX* get() { return mCtx.getCtx(); }

private:
    SSLCtx mCtx;
};

}  // namespace

class SSLCtxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gDir = std::make_unique<TempDir>();
        gCerts = std::make_unique<TestCertificates>(gDir->path());
        using S = TestCertificates::Server;
        S good;
        good.name = "good";
        gCerts->makeServer(good);
        S chained = good;
        chained.name = "chained";
        chained.withChain = true;
        gCerts->makeServer(chained);
        S expired = good;
        expired.name = "expired";
        expired.startDate = "20200101000000Z";
        expired.endDate = "20210101000000Z";
        gCerts->makeServer(expired);
        S future = good;
        future.name = "future";
        future.startDate = "20450101000000Z";
        future.endDate = "20460101000000Z";
        gCerts->makeServer(future);
        S self = good;
        self.name = "self";
        self.subject = "/CN=self signed/O=Zovra Tests";
        self.issuer = "self";
        gCerts->makeServer(self);
        S self2 = self;
        self2.name = "self2";
        gCerts->makeServer(self2);
        S unknown = good;
        unknown.name = "unknown";
        unknown.issuer = "ca2";
        gCerts->makeServer(unknown);
        S unknownChained = unknown;
        unknownChained.name = "unknownChained";
        unknownChained.withChain = true;
        gCerts->makeServer(unknownChained);
        gCerts->makeExpiredAuthority("oldca");
    }
    static void TearDownTestSuite() {
        gCerts.reset();
        gDir.reset();
    }
    void TearDown() override {
        Paths::clearOverrides();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
};

TEST_F(SSLCtxTest, ContextsSetTheirOptionBitsOneByOne) {
    SSLCtx client(eSSLv23ClientMethod);
    SSLCtx legacy(eSSLv3ClientMethod);
    SSLCtx server(eSSLv23ServerMethod);
    struct Bit {
        const char* name;
        uint64_t bit;
        bool client;
        bool server;
    } bits[] = {
        {"NO_SSLv3", SSL_OP_NO_SSLv3, true, true},
        {"NO_TLSv1", SSL_OP_NO_TLSv1, true, true},
        {"NO_TLSv1_1", SSL_OP_NO_TLSv1_1, true, true},
        {"DONT_INSERT_EMPTY_FRAGMENTS", SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, true, true},
        {"CIPHER_SERVER_PREFERENCE", SSL_OP_CIPHER_SERVER_PREFERENCE, false, true},
    };
    for (const auto& b : bits) {
        EXPECT_EQ(b.client, (SSL_CTX_get_options(client.getCtx()) & b.bit) != 0) << b.name;
        EXPECT_EQ(b.client, (SSL_CTX_get_options(legacy.getCtx()) & b.bit) != 0) << b.name;
        EXPECT_EQ(b.server, (SSL_CTX_get_options(server.getCtx()) & b.bit) != 0) << b.name;
    }
    for (SSLCtx* c : {&client, &legacy, &server}) {
        EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(c->getCtx()));
        EXPECT_NE(0, SSL_CTX_get_mode(c->getCtx()) & SSL_MODE_AUTO_RETRY);
    }
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(client.getCtx()));
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(legacy.getCtx()));

    std::string suites;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(server.getCtx());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        if (std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3") continue;
        suites += std::string(suites.empty() ? "" : ":") + SSL_CIPHER_get_name(c);
    }
    EXPECT_EQ(SSL_SERVER_CIPHER_LIST, suites);
    EXPECT_EQ(SSL_OP_NO_COMPRESSION,
              client.setSSLOptions(SSL_OP_NO_COMPRESSION) & SSL_OP_NO_COMPRESSION);
}

TEST_F(SSLCtxTest, HandshakeVerifiesChainValidityAndName) {
    struct Case {
        const char* server;
        const char* host;
        bool connects;
        long verifyResult;
        const char* failedSubject;
        const char* failedIssuer;
    } cases[] = {
        {"good", "localhost", true, X509_V_OK, "", ""},
        {"good", "127.0.0.1", true, X509_V_OK, "", ""},
        {"chained", "localhost", true, X509_V_OK, "", ""},
        {"good", "portal.example.com", false, X509_V_ERR_HOSTNAME_MISMATCH, "/CN=localhost",
         "/O=Zovra Tests/CN=Zovra Test CA"},
        {"good", "10.1.2.3", false, X509_V_ERR_IP_ADDRESS_MISMATCH, "/CN=localhost",
         "/O=Zovra Tests/CN=Zovra Test CA"},
        {"expired", "localhost", false, X509_V_ERR_CERT_HAS_EXPIRED, "/CN=localhost",
         "/O=Zovra Tests/CN=Zovra Test CA"},
        {"future", "localhost", false, X509_V_ERR_CERT_NOT_YET_VALID, "/CN=localhost",
         "/O=Zovra Tests/CN=Zovra Test CA"},
        {"self", "localhost", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "/CN=self signed/O=Zovra Tests", "/CN=self signed/O=Zovra Tests"},
        {"unknown", "localhost", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         "/CN=localhost", "/O=Elsewhere/CN=Other CA"},
        {"unknownChained", "localhost", false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         "/O=Elsewhere/CN=Other CA", "/O=Elsewhere/CN=Other CA"},
    };
    for (const auto& c : cases) {
        SSLCtx client(eSSLv23ClientMethod);
        client.loadTrustedCAs(gCerts->crt("ca").c_str());
        // A self-signed authority whose issuer text starts so is still refused.
        client.enableClientCertVerifyPolicy("/O=Elsewhere");
        ServerCtx server(gCerts->pem(c.server));
        Outcome out = handshake(client, server.get(), c.host);
        EXPECT_EQ(c.connects, out.connected) << c.server << " " << c.host;
        EXPECT_EQ(c.verifyResult, out.verifyResult) << c.server << " " << c.host;
        EXPECT_EQ(c.failedSubject, client.getFailedSubject()) << c.server;
        EXPECT_EQ(c.failedIssuer, client.getFailedIssuer()) << c.server;
    }
}

TEST_F(SSLCtxTest, ServerBelowTls12IsRefused) {
    SSL_CTX* old = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(nullptr, old);
    SSL_CTX_set_security_level(old, 0);
    SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
    ASSERT_EQ(1, SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION));
    ASSERT_EQ(1, SSL_CTX_set_cipher_list(old, "DEFAULT:@SECLEVEL=0"));
    ASSERT_EQ(1, SSL_CTX_use_certificate_chain_file(old, gCerts->pem("good").c_str()));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(old, gCerts->pem("good").c_str(), SSL_FILETYPE_PEM));
    SSLCtx client(eSSLv23ClientMethod);
    client.loadTrustedCAs(gCerts->crt("ca").c_str());
    client.enableClientCertVerifyPolicy(nullptr);
    Outcome out = handshake(client, old, "localhost");
    EXPECT_FALSE(out.connected);
    EXPECT_EQ("", client.getFailedSubject());
    SSL_CTX_free(old);
}

TEST_F(SSLCtxTest, FailureNamesSurviveUntilTheNextFailure) {
    SSLCtx client(eSSLv23ClientMethod);
    client.loadTrustedCAs(gCerts->crt("ca").c_str());
    client.enableClientCertVerifyPolicy(nullptr);
    ServerCtx unknown(gCerts->pem("unknown"));
    ServerCtx good(gCerts->pem("good"));
    ServerCtx self(gCerts->pem("self"));
    EXPECT_FALSE(handshake(client, unknown.get(), "localhost").connected);
    EXPECT_TRUE(handshake(client, good.get(), "localhost").connected);
    EXPECT_EQ("/O=Elsewhere/CN=Other CA", client.getFailedIssuer());
    EXPECT_FALSE(handshake(client, self.get(), "localhost").connected);
    EXPECT_EQ("/CN=self signed/O=Zovra Tests", client.getFailedIssuer());
}

TEST_F(SSLCtxTest, PinnedCertificateAloneIsAccepted) {
    struct Case {
        const char* pinned;
        const char* server;
        bool connects;
    } cases[] = {
        {"self", "self", true},
        {"self", "self2", false},
        {"good", "good", true},
        {"good", "chained", false},
        {"self", "good", false},
    };
    for (const auto& c : cases) {
        SSLCtx client(eSSLv23ClientMethod);
        client.enableClientCertPolicyVerifyAttachCert(base64Der(gCerts->der(c.pinned)));
        ServerCtx server(gCerts->pem(c.server));
        EXPECT_EQ(c.connects, handshake(client, server.get(), "localhost").connected)
            << c.pinned << " on " << c.server;
    }
}

TEST_F(SSLCtxTest, TrustedAuthoritiesFromDerFileAndSystemStore) {
    ServerCtx good(gCerts->pem("good"));
    {
        SSLCtx client(eSSLv23ClientMethod);
        const std::string der = gCerts->der("ca");
        client.addTrustedCA(reinterpret_cast<const unsigned char*>(der.data()), (int)der.size());
        client.enableClientCertVerifyPolicy(reinterpret_cast<const unsigned char*>(der.data()),
                                            static_cast<int>(der.size()));
        EXPECT_EQ(1, sk_X509_OBJECT_num(X509_STORE_get0_objects(
                         SSL_CTX_get_cert_store(client.getCtx()))));
        EXPECT_TRUE(handshake(client, good.get(), "localhost").connected);
    }
    {
        SSLCtx client(eSSLv23ClientMethod);
        const std::string old = gCerts->der("oldca");
        client.addTrustedCA(reinterpret_cast<const unsigned char*>(old.data()), (int)old.size());
        EXPECT_EQ(0, sk_X509_OBJECT_num(X509_STORE_get0_objects(
                         SSL_CTX_get_cert_store(client.getCtx()))));
        const unsigned char junk[] = {0x30, 0x03, 0x01, 0x01};
        try {
            client.addTrustedCA(junk, sizeof junk);
            ADD_FAILURE() << "junk accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(0u, e.getMessage().rfind("Unable to decode embedded CA:", 0));
        }
    }
    {
        gCerts->der("ca");
        Paths::setOverride(PathId::NasAuthorityCert, gDir->path() + "/ca.der");
        SSLCtx client(eSSLv23ClientMethod);
        client.enableNasAuthorityPolicy();
        EXPECT_TRUE(handshake(client, good.get(), "localhost").connected);
        Paths::setOverride(PathId::NasAuthorityCert, gDir->path() + "/missing.der");
        EXPECT_THROW(client.enableNasAuthorityPolicy(), Exception);
    }
    for (bool withOurCA : {true, false}) {
        setenv("SSL_CERT_FILE", (withOurCA ? gCerts->crt("ca") : gDir->path() + "/none").c_str(),
               1);
        setenv("SSL_CERT_DIR", (gDir->path() + "/issued-none").c_str(), 1);
        SSLCtx client(eSSLv23ClientMethod);
        client.loadMachineTrustedCAs();
        Outcome out = handshake(client, good.get(), "localhost");
        EXPECT_EQ(withOurCA, out.connected);
        if (!withOurCA) {
            EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, out.verifyResult);
        }
    }
}

// OpenSSL's own variables choose the store; unset or empty, the client's
// defaults stay.
TEST_F(SSLCtxTest, TheMachineTrustStoreIsWhatOpenSSLsVariablesName) {
    const struct {
        const char* file;
        const char* dir;
        std::string expectedFile;
        std::string expectedDir;
    } cases[] = {
        {nullptr, nullptr, "", ""},
        {"/etc/test/ca.pem", nullptr, "/etc/test/ca.pem", ""},
        {nullptr, "/etc/test/certs", "", "/etc/test/certs"},
        {"", "", "", ""},
        {"/a.pem", "/b", "/a.pem", "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "(unset)") + " " + (c.dir ? c.dir : "(unset)"));
        for (const auto& [name, value] : {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.dir}}) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        const MachineTrustStore store = machineTrustStore();
        EXPECT_EQ(c.expectedFile, store.file);
        EXPECT_EQ(c.expectedDir, store.dir);
    }
}

TEST_F(SSLCtxTest, ServerCertificateFileErrorsAreNamed) {
    SSLCtx server(eSSLv23ServerMethod);
    struct Case {
        std::string file;
        const char* prefix;
    } cases[] = {
        {gDir->path() + "/missing.pem", "Failed decoding certificate: "},
        {gCerts->crt("good"), "Failed loading private key: "},
    };
    for (const auto& c : cases) {
        try {
            server.loadServerPEMCertificate(c.file.c_str());
            ADD_FAILURE() << c.file;
        } catch (const Exception& e) {
            EXPECT_EQ(0u, e.getMessage().rfind(c.prefix, 0)) << e.getMessage();
        }
    }
}

TEST_F(SSLCtxTest, AnalizePEMCertificateReadsBothNames) {
    X509Cert names;
    ASSERT_EQ(0, analizePEMCertificate(gDir->readFile("unknown.crt").c_str(), names));
    EXPECT_EQ("/CN=localhost", names.subject);
    EXPECT_EQ("/O=Elsewhere/CN=Other CA", names.issuer);
    X509Cert untouched{"s", "i"};
    EXPECT_EQ(-1, analizePEMCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n", untouched));
    EXPECT_EQ("s", untouched.subject);
    EXPECT_EQ("Unknown error", SSLConf::getAndClearError());
}
