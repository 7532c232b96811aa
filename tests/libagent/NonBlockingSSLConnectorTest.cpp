/*
 * Checks the TLS handshake watcher against real loopback servers with generated certificates,
 * including how a refused certificate is recorded in the database and later accepted by the user.
 * An attempt connects TCP first, starts the handshake from that report, and runs the dispatcher's
 * loop until the final report. A refusal stores the certificate in question; trust() then sets the
 * acceptance flag, which the next attempt reads. Attempts within a test share one database and
 * client context, so their order matters, while each test starts with a fresh pair.
 */
#include "libagent/NonBlockingSSLConnector.h"

#include "common/SSLCtx.h"
#include "common/SSLSocket.h"
#include "common/StringUtils.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/NonBlockingConnector.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/UntrustedCertificateRecord.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

// The name the client expects of the server. It matches the DNS name in the test certificates
// except ca2wrong.
const char* const kHost = "portal.test";

// The starting values are not expected results, so a missing report cannot pass for a real one.
struct Report {
    int count = 0;
    int rc = 99;
    int verifyResult = 99;
    std::string message = "unset";
};

class RecordingNotifier : public NBConnectNotifier {
public:
    void notify(int, NBConnectRC rc, int verifyResult, std::string message) override {
        ++report.count;
        report.rc = rc;
        report.verifyResult = verifyResult;
        report.message = message;
    }
    Report report;
};

// The port stays zero here because Connect takes it as a separate argument.
sockaddr_storage loopback() {
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

// TCP first, then the handshake, as the agent's clients chain them.
class ChainedConnect : public NBConnectNotifier {
public:
    // onTlsStarted runs once the connector has taken its first handshake step.
    ChainedConnect(SSLSocket& socket, int port, std::function<void()> onReport = {},
                   std::function<void()> onTlsStarted = {})
        : mSocket(socket), mOnReport(std::move(onReport)), mOnTlsStarted(std::move(onTlsStarted)) {
        sockaddr_storage address = loopback();
        // Ports above 32767 turn negative in a short but keep their 16 bits: 40000 becomes -25536,
        // which is the same port once read as unsigned.
        mSocket.Connect(&address, static_cast<short>(port));
        NonBlockingConnector::notifyOnConnect(mSocket.getSocket(), this, 15);
    }
    void notify(int, NBConnectRC rc, int verifyResult, std::string message) override {
        // The same object receives both reports, and mTcpUp tells them apart. The first one, if
        // good, starts the handshake and is not counted; a failed TCP connect falls through and
        // becomes the final report.
        if (!mTcpUp) {
            mTcpUp = true;
            if (rc == NB_CONNECT_OK) {
                NonBlockingSSLConnector::notifyOnConnect(&mSocket, this, 180);
                if (mOnTlsStarted) mOnTlsStarted();
                return;
            }
        }
        // Runs before the count rises, so the hook sees the state at the moment the client is
        // notified, before the waiting loop can end.
        if (mOnReport) mOnReport();
        ++report.count;
        report.rc = rc;
        report.verifyResult = verifyResult;
        report.message = message;
    }
    bool tcpUp() const { return mTcpUp; }
    Report report;

private:
    // The socket is borrowed, so it must be declared before this object and outlive it.
    SSLSocket& mSocket;
    std::function<void()> mOnReport;
    std::function<void()> mOnTlsStarted;
    bool mTcpUp = false;
};

class NonBlockingSSLConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Writing to a socket whose sending side is shut would otherwise end the whole test
        // process with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        sDir = new TempDir;
        sCerts = new TestCertificates(sDir->path());
        sCerts->makeAuthority("lab", "/C=DE/O=Zovra Tests/OU=Lab/CN=Lab CA");
        const std::string names = "DNS:portal.test";
        make("good", "/CN=portal.test", names, "lab");
        // The validity ran from the start of 2020 to the start of 2021, so the date is the one
        // thing wrong with this certificate.
        make("expired", "/CN=portal.test", names, "lab", false, "20200101000000Z", "20210101000000Z");
        make("selfA", "/O=Zovra Tests/CN=portal.test", names, "self");
        // Same subject and names as selfA, so the two differ only in the certificate itself. An
        // acceptance that compared names would confuse them.
        make("selfB", "/O=Zovra Tests/CN=portal.test", names, "self");
        // This server sends its authority along with its own certificate and ca2bare does not,
        // which decides whether the client has an authority to record.
        make("ca2chain", "/CN=portal.test", names, "ca2", true);
        make("ca2bare", "/CN=portal.test", names, "ca2");
        make("ca2wrong", "/CN=other.test", "DNS:other.test", "ca2", true);
    }
    static void make(const std::string& name, const std::string& subject, const std::string& altNames,
                     const std::string& issuer, bool withChain = false, const std::string& startDate = "",
                     const std::string& endDate = "") {
        TestCertificates::Server server;
        server.name = name;
        server.subject = subject;
        server.altNames = altNames;
        server.issuer = issuer;
        server.withChain = withChain;
        server.startDate = startDate;
        server.endDate = endDate;
        sCerts->makeServer(server);
    }
    static void TearDownTestSuite() {
        // The certificates were made inside the directory, so they are released before it goes.
        delete sCerts;
        delete sDir;
    }

    void SetUp() override {
        store.reset(new DefaultCfgStoreHelper(mFiles / "db.xml"));
        database.db->initPersistent(1, store.get());
        client.enableClientCertVerifyPolicy("/O=Zovra Tests");
        const std::string lab = sCerts->der("lab");
        // Lab is the one authority added here; ca2 is left out, so its servers start as untrusted.
        // The DER bytes stay in a local string while the call reads them.
        client.addTrustedCA(reinterpret_cast<const unsigned char*>(lab.data()),
                            static_cast<int>(lab.size()));
    }

    // One connection to a server presenting certificate name. The server
    // answers only after the connector's first step, so every outcome is
    // reported from the main loop with its message.
    Report attempt(const std::string& name, std::function<void()> onReport = {}) {
        SSLCtx server(eSSLv23ServerMethod);
        server.loadServerPEMCertificate(sCerts->pem(name).c_str());
        TLSTestServer peer(server.getCtx());
        // Held until the connector has taken its first step; the hook passed to ChainedConnect
        // releases the server.
        peer.holdHandshakes();
        SSLSocket socket(&client, -1);
        socket.setHostName(kHost);
        // The hook refers to peer, which is declared earlier and therefore outlives connect.
        ChainedConnect connect(socket, peer.port(), std::move(onReport), [&] { peer.releaseHandshakes(); });
        EXPECT_TRUE(runLoopUntil([&] { return connect.report.count > 0; }, seconds(60))) << name;
        return connect.report;
    }

    // Read from the database at each call, so a check sees what the latest attempt left there.
    UntrustedCertificateRecord record() { return UntrustedCertificateRecord::read(*database.db); }
    void trust() {
        // Plays the user's part: the flag applies to whichever certificate is recorded at this
        // moment, so the refused attempt must come first.
        ASSERT_TRUE(database.db->setWithTransaction("/config/untrustedCertificate/trustCert",
                                                    DataSet(true)));
    }
    std::string base64Der(const std::string& name) {
        const std::string der = sCerts->der(name);
        return StringUtils::base64Encode(der.data(), static_cast<unsigned>(der.size()));
    }
    std::string trustedCA() {
        DataSet config = database.db->get("/config", nullptr, false, false);
        DataSet pem = config.getPathNoThrow("extTrustedCA/certificate");
        // An absent entry is turned into an empty string, so that "no authority stored" can be
        // compared like a value.
        return pem == DataSet::NullDataSet ? "" : pem.value("");
    }

    static TempDir* sDir;
    static TestCertificates* sCerts;
    TempDir mFiles;
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    SSLCtx client{eSSLv23ClientMethod};
};

TempDir* NonBlockingSSLConnectorTest::sDir = nullptr;
TestCertificates* NonBlockingSSLConnectorTest::sCerts = nullptr;

TEST_F(NonBlockingSSLConnectorTest, VerifiedServerConnectsWithEmptyMessageAndRecordsNothing) {
    Report report = attempt("good");
    EXPECT_EQ(NB_CONNECT_OK, report.rc);
    EXPECT_EQ(0, report.verifyResult);
    EXPECT_EQ("", report.message);
    EXPECT_EQ("", record().certificate);
}

TEST_F(NonBlockingSSLConnectorTest, ExpiredCertificateFailsWithVerificationMessageAndIssuerNames) {
    Report report = attempt("expired");
    EXPECT_EQ(NB_CONNECT_FAILED, report.rc);
    EXPECT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, report.verifyResult);
    EXPECT_EQ("Failed to verify certificate (name = /CN=portal.test; issuer = /C=DE/O=Zovra Tests/OU=Lab/CN=Lab CA)",
              report.message);
    UntrustedCertificateRecord stored = record();
    EXPECT_EQ("Lab CA", stored.caName);
    EXPECT_EQ("Zovra Tests", stored.organization);
    EXPECT_EQ("Lab", stored.organizationUnit);
    // The issuer is known and trusted; the date alone failed. So the record holds the server's own
    // certificate next to its issuer's names.
    EXPECT_FALSE(stored.isUntrustedCA);
    EXPECT_FALSE(stored.trustCert);
    EXPECT_EQ(base64Der("expired"), stored.certificate);
}

TEST_F(NonBlockingSSLConnectorTest, SelfSignedServerRecordsItsOwnFingerprint) {
    Report report = attempt("selfA");
    EXPECT_EQ(NB_CONNECT_FAILED, report.rc);
    EXPECT_EQ(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, report.verifyResult);
    std::string expected = TestCertificates::run("openssl x509 -noout -fingerprint -sha1 -in " +
                                                 sCerts->crt("selfA"));
    // The tool prints a label, "=", the digest and a line break. Everything up to "=" and the line
    // break are cut and the rest lowered, so "Fingerprint=AB:CD\n" becomes "ab:cd".
    expected = expected.substr(expected.find('=') + 1);
    expected.erase(expected.find_last_not_of("\r\n") + 1);
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(expected, record().sha1Fingerprint);
    EXPECT_EQ(base64Der("selfA"), record().certificate);
    // The subject names CN first: its value is stored without the "/" before it.
    EXPECT_EQ("portal.test", record().caName);
    EXPECT_EQ("Zovra Tests", record().organization);
}

TEST_F(NonBlockingSSLConnectorTest, ChainUnderAnotherAuthorityRecordsThatAuthority) {
    Report report = attempt("ca2chain");
    EXPECT_EQ(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, report.verifyResult);
    EXPECT_TRUE(record().isUntrustedCA);
    // With the authority present in the chain, that certificate is recorded instead of the
    // server's, so accepting it means accepting the authority.
    EXPECT_EQ(base64Der("ca2"), record().certificate);
    EXPECT_EQ("Other CA", record().caName);
}

// The user's acceptance holds for the certificate it was given on only.
TEST_F(NonBlockingSSLConnectorTest, AcceptedCertificatesConnectAndNothingElseDoes) {
    // The refusal fills the record with selfA, trust() marks it, and the next attempt succeeds. No
    // authority is stored, because a self-signed server certificate is accepted just for itself.
    EXPECT_EQ(NB_CONNECT_FAILED, attempt("selfA").rc);
    trust();
    EXPECT_EQ(NB_CONNECT_OK, attempt("selfA").rc);
    EXPECT_EQ("", trustedCA());

    // The refusal of selfB replaces the record and clears the flag. The acceptance of selfA is
    // lost with it, so selfA is refused again below.
    EXPECT_EQ(NB_CONNECT_FAILED, attempt("selfB").rc);
    EXPECT_FALSE(record().trustCert);
    EXPECT_EQ(base64Der("selfB"), record().certificate);
    EXPECT_EQ(NB_CONNECT_FAILED, attempt("selfA").rc);

    // This refusal puts ca2 in the record, so the trust() that follows applies to the authority
    // and not to selfA.
    EXPECT_EQ(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, attempt("ca2chain").verifyResult);
    trust();
    std::string storedBeforeNotify;
    // The hook reads the database from inside the notification, proving that the accepted
    // authority is stored before the client hears of success.
    Report accepted = attempt("ca2chain", [&] { storedBeforeNotify = trustedCA(); });
    EXPECT_EQ(NB_CONNECT_OK, accepted.rc);
    EXPECT_EQ(NonBlockingSSLConnector::toPEM(sCerts->der("ca2")), storedBeforeNotify);
    std::istringstream lines(storedBeforeNotify);
    std::vector<std::string> body;
    // Drops the BEGIN and END lines and keeps the base64 text between them.
    for (std::string line; std::getline(lines, line);)
        if (line.find("-----") == std::string::npos) body.push_back(line);
    ASSERT_GT(body.size(), 2u);
    // PEM breaks base64 after 64 characters; the last line may be shorter and is left out. Writing
    // the bound as i + 1 also avoids wrapping below zero for an empty body.
    for (size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(64u, body[i].size());
    // The stored text must equal the tool's output except for the final line break, which is not
    // stored.
    EXPECT_EQ(TestCertificates::run("openssl x509 -outform PEM -in " + sCerts->crt("ca2")),
              storedBeforeNotify + "\n");

    // The authority is accepted by now, but the certificate names other.test instead of
    // portal.test. Trusting an authority does not waive the host name check.
    Report wrongName = attempt("ca2wrong");
    EXPECT_EQ(NB_CONNECT_FAILED, wrongName.rc);
    EXPECT_EQ(X509_V_ERR_HOSTNAME_MISMATCH, wrongName.verifyResult);
}

TEST_F(NonBlockingSSLConnectorTest, AcceptedBareCertificateIsPinned) {
    // Without the authority in the chain OpenSSL cannot find the issuer, and the only certificate
    // left to record is the server's.
    EXPECT_EQ(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, attempt("ca2bare").verifyResult);
    EXPECT_FALSE(record().isUntrustedCA);
    EXPECT_EQ(base64Der("ca2bare"), record().certificate);
    trust();
    EXPECT_EQ(NB_CONNECT_OK, attempt("ca2bare").rc);
    // Accepting a server certificate trusts no authority.
    EXPECT_EQ(NB_CONNECT_FAILED, attempt("ca2wrong").rc);
    // Still empty although the ca2wrong server has just sent the ca2 certificate along.
    EXPECT_EQ("", trustedCA());
}

// Even with this server type configured a self-signed server is refused. The second attempt shows
// that having been recorded once does not count as acceptance.
TEST_F(NonBlockingSSLConnectorTest, ServerTypeGrantsNothing) {
    ASSERT_TRUE(database.db->setWithTransaction("/config/agent/serverType/serverType", DataSet("NAS")));
    EXPECT_EQ(NB_CONNECT_FAILED, attempt("selfA").rc);
    EXPECT_EQ(NB_CONNECT_FAILED, attempt("selfA").rc);
}

TEST_F(NonBlockingSSLConnectorTest, SilentPeerTimesOutAfterThreeMinutes) {
    FakeClock clock(1700000000);
    SilentListener peer(false);
    SSLSocket socket(&client, -1);
    ChainedConnect connect(socket, peer.port());
    // Stops when TCP has reported; the handshake watch with its own limit of 180 seconds is
    // started in that same call.
    ASSERT_TRUE(runLoopUntil([&] { return connect.tcpUp(); }, seconds(30)));
    // The handshake is under way and the peer says nothing: no report may come of it.
    ASSERT_TRUE(runLoopPasses());
    // 179 seconds is one short of the handshake limit but far past the 15 seconds of the TCP
    // watch, so a TCP watch left behind would show up as a report too.
    clock.advance(179);
    ServiceDispatcher::instance()->runIdles();
    EXPECT_EQ(0, connect.report.count);
    clock.advance(1);
    ServiceDispatcher::instance()->runIdles();
    ASSERT_EQ(1, connect.report.count);
    EXPECT_EQ(NB_CONNECT_TIMEOUT, connect.report.rc);
    EXPECT_EQ(0, connect.report.verifyResult);
    EXPECT_EQ("", connect.report.message);
}

TEST_F(NonBlockingSSLConnectorTest, HandshakeEndingInsideTheStartIsReportedLaterWithoutMessage) {
    SilentListener listener(false);
    SSLSocket socket(&client, -1);
    sockaddr_storage address = loopback();
    socket.Connect(&address, static_cast<short>(listener.port()));
    pollfd writable{socket.getSocket(), POLLOUT, 0};
    // The connect must be complete before shutdown, which fails on a socket that is not yet
    // connected.
    ASSERT_EQ(1, poll(&writable, 1, 10000));
    // With the sending side shut, the first handshake write fails while notifyOnConnect is still
    // running.
    ASSERT_EQ(0, shutdown(socket.getSocket(), SHUT_WR));

    RecordingNotifier recorder;
    NonBlockingSSLConnector::notifyOnConnect(&socket, &recorder, 180);
    // The report may not come from inside the call, because the client does not yet hold the
    // handle at that time. It is queued for the loop.
    EXPECT_EQ(0, recorder.report.count);
    ASSERT_TRUE(runLoopUntil([&] { return recorder.report.count > 0; }, seconds(30)));
    EXPECT_EQ(NB_CONNECT_FAILED, recorder.report.rc);
    // -1 marks a handshake that broke off without a verification result, unlike the 0 reported on
    // a timeout.
    EXPECT_EQ(-1, recorder.report.verifyResult);
    EXPECT_EQ("", recorder.report.message);
}

TEST_F(NonBlockingSSLConnectorTest, CancelWithdrawsAQueuedReport) {
    SilentListener listener(false);
    SSLSocket socket(&client, -1);
    sockaddr_storage address = loopback();
    socket.Connect(&address, static_cast<short>(listener.port()));
    pollfd writable{socket.getSocket(), POLLOUT, 0};
    ASSERT_EQ(1, poll(&writable, 1, 10000));
    ASSERT_EQ(0, shutdown(socket.getSocket(), SHUT_WR));
    RecordingNotifier recorder;
    // The handshake has already failed inside the start, so what is cancelled here is a report
    // waiting in the loop rather than a running watch.
    NonBlockingSSLConnector::cancelNotify(NonBlockingSSLConnector::notifyOnConnect(&socket, &recorder, 180));
    // A report left queued would run in the first pass.
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(0, recorder.report.count);
    // Cancelling leaves the descriptor with the socket object, whose owner may go on using it.
    EXPECT_NE(-1, socket.getSocket());
}

struct IssuerCase {
    const char* oneLine;
    const char* caName;
    const char* organization;
    const char* organizationUnit;
};

TEST(NonBlockingSSLConnectorIssuerTest, CutsTheIssuerAsTheUserInterfaceShowsIt) {
    // A value runs up to the next "/" or the end, the fields may come in any order, and a missing
    // one gives an empty string. "/OU=Web" must not be taken for an organization, and of two
    // organizations the later one counts, so "/C=DE/O=First/O=Second" yields "Second".
    const IssuerCase cases[] = {
        {"/C=US/O=Acme Inc/OU=Web/CN=Acme CA", "Acme CA", "Acme Inc", "Web"},
        {"/CN=Acme CA/O=Acme Inc", "Acme CA", "Acme Inc", ""},
        {"/O=Acme Inc/CN=Acme CA", "Acme CA", "Acme Inc", ""},
        {"/CN=Only", "Only", "", ""},
        {"/C=DE/O=First/O=Second", "", "Second", ""},
        {"", "", "", ""},
    };
    for (const IssuerCase& c : cases) {
        NonBlockingSSLConnector::IssuerNames names = NonBlockingSSLConnector::cutIssuer(c.oneLine);
        EXPECT_EQ(c.caName, names.caName) << c.oneLine;
        EXPECT_EQ(c.organization, names.organization) << c.oneLine;
        EXPECT_EQ(c.organizationUnit, names.organizationUnit) << c.oneLine;
    }
}

}  // namespace
