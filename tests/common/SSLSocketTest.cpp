#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLSocket.h"
#include "common/X509ServerCert.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<TempDir> gDir;
std::unique_ptr<TestCertificates> gCerts;

sockaddr_storage loopback() {
    sockaddr_storage addr{};
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

X509* readCert(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

std::string cliFingerprint(const std::string& crt) {
    std::string out = TestCertificates::run("openssl x509 -noout -fingerprint -sha1 -in " + crt);
    std::string hex = out.substr(out.find('=') + 1);
    hex.erase(hex.find_last_not_of("\r\n") + 1);
    std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
    return hex;
}

// A client socket whose handshake with a server of the given file succeeded
// (the authority is trusted, no host name is asked for).
struct Connected {
    SSLCtx client{eSSLv23ClientMethod};
    SSLCtx serverCtx{eSSLv23ServerMethod};
    std::unique_ptr<TLSTestServer> server;
    std::unique_ptr<SSLSocket> socket;
    explicit Connected(const std::string& name) {
        client.loadTrustedCAs(gCerts->crt("ca").c_str());
        serverCtx.loadServerPEMCertificate(gCerts->pem(name).c_str());
        server = std::make_unique<TLSTestServer>(serverCtx.getCtx());
        socket = std::make_unique<SSLSocket>(&client, -1);
        socket->SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(server->port()));
    }
};

}  // namespace

class SSLSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gDir = std::make_unique<TempDir>();
        gCerts = std::make_unique<TestCertificates>(gDir->path());
        struct {
            const char* name;
            const char* subject;
            const char* altNames;
            bool chain;
        } servers[] = {
            {"wild", "/CN=*.example.com", "", false},
            {"exact", "/CN=a.example.com", "", false},
            {"single", "/CN=l", "", false},
            {"nocn", "/O=Only Organization", "", false},
            {"san", "/CN=Zovra Portal", "DNS:portal.example.com,IP:127.0.0.1", false},
            {"chained", "/CN=localhost", "DNS:localhost", true},
        };
        for (const auto& s : servers) {
            TestCertificates::Server server;
            server.name = s.name;
            server.subject = s.subject;
            server.altNames = s.altNames;
            server.withChain = s.chain;
            gCerts->makeServer(server);
        }
    }
    static void TearDownTestSuite() {
        gCerts.reset();
        gDir.reset();
    }
};

TEST_F(SSLSocketTest, HostNameCheckFollowsRfc6125) {
    struct Case {
        const char* cert;
        const char* host;
        const char* error;  // null: passes
    } cases[] = {
        {"wild", "a.example.com", nullptr},
        {"wild", "A.EXAMPLE.com", nullptr},
        {"wild", "a.b.example.com",
         "The name on the server security certificate (*.example.com) does not match the name "
         "of the server (a.b.example.com)."},
        {"wild", "aexample.com",
         "The name on the server security certificate (*.example.com) does not match the name "
         "of the server (aexample.com)."},
        {"wild", "example.com",
         "The name on the server security certificate (*.example.com) does not match the name "
         "of the server (example.com)."},
        {"exact", "a.example.com", nullptr},
        {"exact", "B.Example.com",
         "The name on the server security certificate (a.example.com) does not match the name "
         "of the server (b.example.com)."},
        {"exact", "b.example.org",
         "The name on the server security certificate (a.example.com) does not match the name "
         "of the server (b.example.org)."},
        {"single", "L", nullptr},
        {"single", "x.l",
         "The name on the server security certificate (l) does not match the name of the "
         "server (x.l)."},
        {"nocn", "anything.example.com", "Invalid server's certificate - CN is missing."},
        {"san", "portal.example.com", nullptr},
        {"san", "127.0.0.1", nullptr},
        {"san", "Zovra Portal",
         "The name on the server security certificate (Zovra Portal) does not match the name "
         "of the server (zovra portal)."},
    };
    for (const auto& c : cases) {
        Connected conn(c.cert);
        try {
            EVP_PKEY* key = conn.socket->VerifyCert(c.host);
            EXPECT_EQ(nullptr, c.error) << c.cert << " " << c.host;
            EXPECT_NE(nullptr, key);
            EVP_PKEY_free(key);
        } catch (const Exception& e) {
            ASSERT_NE(nullptr, c.error) << c.cert << " " << c.host << ": " << e.getMessage();
            EXPECT_EQ(c.error, e.getMessage());
        }
    }
}

TEST_F(SSLSocketTest, FingerprintMatchesOpensslCommand) {
    const std::string expected = cliFingerprint(gCerts->crt("san"));
    ASSERT_EQ(59u, expected.size());
    char text[100];
    ASSERT_EQ(0, X509ServerCert::getCertSHA1Digest(gCerts->pem("san").c_str(), text, 60));
    EXPECT_EQ(expected, text);

    X509* cert = readCert(gCerts->crt("san"));
    ASSERT_NE(nullptr, cert);
    for (int size : {100, 60, 59, 10, 1}) {
        memset(text, '#', sizeof text);
        ASSERT_EQ(0, ssl_cert_SHA1_digest(cert, text, size));
        size_t length = std::min<size_t>(59, static_cast<size_t>(size - 1));
        EXPECT_EQ(expected.substr(0, length), text) << size;
    }
    memset(text, '#', sizeof text);
    EXPECT_EQ(0, ssl_cert_SHA1_digest(cert, text, 0));
    EXPECT_EQ('#', text[0]);
    EXPECT_EQ(-1, ssl_cert_SHA1_digest(nullptr, text, 60));
    X509_free(cert);
    EXPECT_EQ(-1, X509ServerCert::getCertSHA1Digest((gDir->path() + "/none").c_str(), text, 60));
}

TEST_F(SSLSocketTest, PeerCertificatesAndKeys) {
    Connected conn("chained");
    unsigned char* der = nullptr;
    int length = conn.socket->getPeerCertificate(&der);
    EXPECT_EQ(gCerts->der("chained"), std::string(reinterpret_cast<char*>(der), length));
    SSLSocket::freePeerCertificate(der);
    length = conn.socket->getLastPeerChainCertificate(&der);
    EXPECT_EQ(gCerts->der("ca"), std::string(reinterpret_cast<char*>(der), length));
    SSLSocket::freePeerCertificate(der);
    SSLSocket::freePeerCertificate(nullptr);
    EVP_PKEY* key = conn.socket->getPKey();
    EXPECT_NE(nullptr, key);
    EVP_PKEY_free(key);
    EXPECT_EQ("", conn.socket->getClientName());

    SSLSocket unconnected(&conn.client, -1);
    EXPECT_EQ(0, unconnected.getPeerCertificate(&der));
    EXPECT_EQ(nullptr, der);
    EXPECT_EQ(0, unconnected.getLastPeerChainCertificate(&der));
    EXPECT_EQ(nullptr, der);
    try {
        unconnected.getPKey();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ("Failed to get peer's certificate", e.getMessage());
    }
}

TEST_F(SSLSocketTest, ConnectStartsOrFailsAtOnce) {
    SSLCtx ctx(eSSLv23ClientMethod);
    // TCP to the broadcast address fails inside connect() itself.
    sockaddr_storage broadcast = loopback();
    reinterpret_cast<sockaddr_in*>(&broadcast)->sin_addr.s_addr = INADDR_BROADCAST;
    SSLSocket refused(&ctx, -1);
    try {
        refused.Connect(&broadcast, 9);
        ADD_FAILURE() << "connect to the broadcast address started";
    } catch (const Exception& e) {
        EXPECT_EQ("Connection to ip 255.255.255.255 port 9 failed", e.getMessage());
    }
    EXPECT_GE(refused.getSocket(), 0);

    sockaddr_storage target = loopback();

    SSLCtx serverCtx(eSSLv23ServerMethod);
    serverCtx.loadServerPEMCertificate(gCerts->pem("chained").c_str());
    TLSTestServer server(serverCtx.getCtx());
    {
        SSLSocket socket(&ctx, -1);
        int rc = socket.Connect(&target, static_cast<short>(server.port()));
        EXPECT_TRUE(rc == 0 || rc == -2) << rc;
        EXPECT_EQ(socket.getSocket(), SSL_get_fd(socket.getSSL()));
        socket.closeSocket();
        EXPECT_EQ(-1, socket.getSocket());
    }
    // The context outlives its sockets and serves the next one.
    SSLSocket again(&ctx, -1);
    EXPECT_EQ(&ctx, again.getCtx());
}

TEST_F(SSLSocketTest, ProxyHandleIsReleasedOnClose) {
    SSLCtx ctx(eSSLv23ClientMethod);
    static int released = 0;
    released = 0;
    {
        SSLSocket socket(&ctx, -1);
        socket.setProxyHandle(&released, [](void* handle) { ++*static_cast<int*>(handle); });
        socket.closeSocket();
        EXPECT_EQ(1, released);
    }
    EXPECT_EQ(1, released);
}

// The file holds the private key: it replaces the old one whole, readable by
// the agent alone whatever the umask, and a failed write leaves what was there.
TEST_F(SSLSocketTest, AGeneratedCertificateFileIsPrivateAndReplacesTheOldOneWhole) {
    const std::string path = gDir->path() + "/private.pem";
    std::ofstream(path) << std::string(100000, 'o');
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    const mode_t previous = ::umask(0);
    testing::internal::CaptureStdout();
    const int rc = X509ServerCert::createSelfSignCert(path.c_str(), 30, "agent.local", nullptr);
    testing::internal::GetCapturedStdout();
    ::umask(previous);
    ASSERT_EQ(0, rc);
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(0u, text.find("-----BEGIN PRIVATE KEY-----")) << text.substr(0, 40);
    EXPECT_EQ(text.size() - 26, text.rfind("-----END CERTIFICATE-----\n"));
    EXPECT_EQ(std::string::npos, text.find('o' + std::string(10, 'o'))) << "nothing of the old file is left";

    // A folder in its place cannot be replaced: it stays, with what it holds.
    const std::string folder = gDir->path() + "/taken.pem";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    std::ofstream(folder + "/kept") << "kept";
    testing::internal::CaptureStdout();
    X509ServerCert::createSelfSignCert(folder.c_str(), 30, "agent.local", nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::ifstream(folder + "/kept").good());
    EXPECT_EQ(1, std::count_if(std::filesystem::directory_iterator(gDir->path()), std::filesystem::directory_iterator(),
                               [](const auto& entry) { return entry.path().filename().string().rfind("taken.pem", 0) == 0; }))
        << "no temporary file is left beside it";
    std::ifstream kept(folder + "/kept");
    EXPECT_EQ("kept", std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()));
}

TEST_F(SSLSocketTest, GeneratedCertificatesSelfSignedAndIssued) {
    const std::string root = gDir->path() + "/gen-root.pem";
    const std::string leaf = gDir->path() + "/gen-leaf.pem";
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, X509ServerCert::createSelfSignCert(root.c_str(), 30, "agent.local", nullptr));
    EXPECT_EQ(0, X509ServerCert::createSelfSignCert(leaf.c_str(), 10, "leaf.local",
                                                    gCerts->pem("ca").c_str()));
    testing::internal::GetCapturedStdout();

    std::string rootText = TestCertificates::run("openssl x509 -noout -text -in " + root);
    EXPECT_NE(std::string::npos, rootText.find("CN = agent.local")) << rootText;
    EXPECT_NE(std::string::npos, rootText.find("O = Self issued"));
    EXPECT_NE(std::string::npos, rootText.find("CA:TRUE"));
    EXPECT_NE(std::string::npos, rootText.find("Public-Key: (2048 bit)"));
    TestCertificates::run("openssl pkey -noout -in " + root);
    std::string leafText = TestCertificates::run("openssl x509 -noout -text -in " + leaf);
    EXPECT_NE(std::string::npos, leafText.find("CN = leaf.local"));
    EXPECT_NE(std::string::npos, leafText.find("CA:FALSE"));
    EXPECT_NE(std::string::npos, leafText.find("Authority Key Identifier"));
    // Signed with the issuer's key.
    X509* issued = readCert(leaf);
    X509* issuer = readCert(gCerts->crt("ca"));
    ASSERT_NE(nullptr, issued);
    ASSERT_NE(nullptr, issuer);
    EXPECT_EQ(1, X509_verify(issued, X509_get0_pubkey(issuer)));
    X509_free(issued);
    X509_free(issuer);
}

// A certificate that could not be made is a failure, and leaves nothing
// behind that a later start could take for a key.
TEST_F(SSLSocketTest, ACertificateThatCannotBeMadeFailsAndLeavesNoFile) {
    TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir / "folder.pem").c_str(), 0700));
    dir.writeFile("garbage.pem", "not a key\n");
    const struct {
        const char* name;
        std::string target;
        std::string issuer;  // empty: self-signed
    } cases[] = {
        {"target in a missing folder", dir / "missing/x.pem", ""},
        {"target is a folder", dir / "folder.pem", ""},
        {"missing issuer", dir / "x.pem", dir / "none.pem"},
        {"issuer is no key", dir / "y.pem", dir / "garbage.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = X509ServerCert::createSelfSignCert(c.target.c_str(), 1, "x",
                                                          c.issuer.empty() ? nullptr : c.issuer.c_str());
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_NE(0, rc);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"folder.pem", "garbage.pem"}), names) << "no partial or temporary file";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder.pem"));
}
