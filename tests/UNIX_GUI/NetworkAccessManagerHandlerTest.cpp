/*
 * Checks how the tray's network access handler reacts to real connections on the loopback address:
 * self-signed certificates, redirects and broken answers, plus its error texts and a cookie jar.
 * The TLS contexts and certificates are made once for the suite, while the handler and the vectors
 * that record its signals are new for each test. A test starts a local server, calls load(), which
 * waits until the reply has finished, and then compares the recorded signals. TLS tests answer
 * through answerOk, plain HTTP tests through PlainServer.
 */
#include "UNIX_GUI/tray/NetworkAccessManagerHandler.h"
#include "UNIX_GUI/tray/WYXQNetworkCookieJar.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <QNetworkCookie>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Answers every HTTPS request with "ok" after reading its head.
void answerOk(SSL* ssl) {
    std::string head;
    char buffer[4096];
    // A request may arrive in pieces, so reading goes on until the blank line that ends the head.
    // If the connection fails or closes before that, nothing is sent.
    while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
}

SSL_CTX* serverContext(const std::string& pem) {
    // Certificate chain and private key are read from the same PEM file. The caller owns the
    // context; TearDownTestSuite frees both.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pem.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

class NetworkAccessManagerHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensureTrayTestApp();
        gDir = std::make_unique<TempDir>();
        gCerts = std::make_unique<TestCertificates>(gDir->path());
        // Both servers have "self" as issuer but names of their own, so the two contexts present
        // different self-signed certificates.
        TestCertificates::Server self;
        self.name = "self";
        self.issuer = "self";
        gSelf = serverContext(gCerts->makeServer(self));
        TestCertificates::Server other;
        other.name = "self2";
        other.issuer = "self";
        gOther = serverContext(gCerts->makeServer(other));
    }
    static void TearDownTestSuite() {
        SSL_CTX_free(gSelf);
        SSL_CTX_free(gOther);
        gCerts.reset();
        gDir.reset();
    }
    void SetUp() override {
        QObject::connect(&handler, &NetworkAccessManagerHandler::ssoCertErrorHandleSignal,
                         [this](QUrl url, QMap<QString, QString> map) { certReports.emplace_back(url, map); });
        QObject::connect(&handler, &NetworkAccessManagerHandler::networkErrorHandleSignal,
                         [this](QUrl, QString, QString error) {
                             // Errors and sign-ins also go into one common list, because two
                             // separate vectors could not show which signal came first.
                             errors.push_back(error);
                             order.push_back("error");
                         });
        QObject::connect(&handler, &NetworkAccessManagerHandler::signInSignal, [this](QString scheme, QUrl url) {
            signIns.emplace_back(scheme, url);
            order.push_back("signIn");
        });
    }
    // Loads url and waits for it to finish; its error.
    QNetworkReply::NetworkError load(const QUrl& url) {
        QNetworkReply* reply = handler.getNetworkAccessManager()->get(QNetworkRequest(url));
        bool finished = false;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QObject::connect(reply, &QNetworkReply::finished, [&] {
            finished = true;
            error = reply->error();
        });
        // A non-fatal check, as ASSERT_TRUE needs a function that returns void. If the wait runs
        // out, the test fails here and load() goes on.
        EXPECT_TRUE(waitUntil([&] { return finished; }));
        reply->deleteLater();
        return error;
    }

    static std::unique_ptr<TempDir> gDir;
    static std::unique_ptr<TestCertificates> gCerts;
    static SSL_CTX* gSelf;
    static SSL_CTX* gOther;
    TrayTestFolders folders;
    NetworkAccessManagerHandler handler;
    std::vector<std::pair<QUrl, QMap<QString, QString>>> certReports;
    std::vector<QString> errors;
    std::vector<std::pair<QString, QUrl>> signIns;
    std::vector<std::string> order;
};

std::unique_ptr<TempDir> NetworkAccessManagerHandlerTest::gDir;
std::unique_ptr<TestCertificates> NetworkAccessManagerHandlerTest::gCerts;
SSL_CTX* NetworkAccessManagerHandlerTest::gSelf;
SSL_CTX* NetworkAccessManagerHandlerTest::gOther;

TEST_F(NetworkAccessManagerHandlerTest, SelfSignedIsStoppedAndDescribed) {
    TLSTestServer server(gSelf, answerOk, true);
    const QUrl url(QString("https://127.0.0.1:%1/sso").arg(server.port()));
    EXPECT_EQ(load(url), QNetworkReply::OperationCanceledError);
    ASSERT_EQ(certReports.size(), 1u);
    EXPECT_EQ(certReports[0].first, url);
    EXPECT_EQ(certReports[0].second.value("Self Signed Certificate"),
              "The remote certificate is self-signed and untrusted.\nFor address: ");
    EXPECT_TRUE(errors.empty());
}

TEST_F(NetworkAccessManagerHandlerTest, AcceptanceCoversOnlyThatAddressAndThatCertificate) {
    TLSTestServer server(gSelf, answerOk, true);
    const QUrl url(QString("https://127.0.0.1:%1/sso").arg(server.port()));
    load(url);
    // Only the address is set here; the certificate that goes with it is the one met in the load
    // before. The second load then succeeds and the reports stay at 1.
    handler.trustedUrl = url;
    EXPECT_EQ(load(url), QNetworkReply::NoError);
    EXPECT_EQ(certReports.size(), 1u);

    // Another path at the same host is stopped and ends the acceptance.
    const QUrl other(QString("https://127.0.0.1:%1/other").arg(server.port()));
    EXPECT_EQ(load(other), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(certReports.size(), 2u);
    EXPECT_TRUE(handler.trustedUrl.isEmpty());

    // A different certificate at the accepted address is stopped as well.
    load(url);
    // The visit to the other path ended the acceptance, so the load just above was stopped again
    // and gave report 3. The swapped certificate below gives report 4.
    handler.trustedUrl = url;
    // An open connection would still carry the old certificate; only a new handshake shows the
    // client the swapped context.
    handler.closeConnection();
    server.setContext(gOther);
    EXPECT_EQ(load(url), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(certReports.size(), 4u);
}

TEST_F(NetworkAccessManagerHandlerTest, EnumTexts) {
    EXPECT_EQ(NetworkAccessManagerHandler::sslEnumToString(QSslError::CertificateExpired), "Certificate Expired");
    EXPECT_EQ(NetworkAccessManagerHandler::sslEnumToString(QSslError::UnspecifiedError), "Unspecified Error");
    EXPECT_EQ(NetworkAccessManagerHandler::sslEnumToString(QSslError::NoError), "Unspecified Error_1");
    const auto map = handler.sslErrorHandler({QSslError(QSslError::CertificateExpired),
                                              QSslError(QSslError::InvalidPurpose),
                                              QSslError(QSslError::HostNameMismatch)});
    // Three errors give three entries, so no two of them share a key. HostNameMismatch has no text
    // of its own and is described by Qt's errorString().
    EXPECT_EQ(map.size(), 3);
    EXPECT_TRUE(map.value("Certificate Expired").startsWith("The remote certificate has expired."));
    EXPECT_EQ(map.value("Unspecified Error_1"), QSslError(QSslError::HostNameMismatch).errorString());
}

// One plain HTTP answer per connection, from a list.
class PlainServer {
public:
    explicit PlainServer(QByteArray answer) : mAnswer(std::move(answer)) {
        mServer.listen(QHostAddress::LocalHost);
        QObject::connect(&mServer, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = mServer.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                // The request is thrown away: the same answer goes out whatever the path.
                // disconnectFromHost() closes only after the pending bytes are written, so the
                // client gets the whole answer.
                socket->readAll();
                socket->write(mAnswer);
                socket->disconnectFromHost();
            });
        });
    }
    QUrl url(const char* path) const { return QUrl(QString("http://127.0.0.1:%1%2").arg(mServer.serverPort()).arg(path)); }

private:
    QByteArray mAnswer;
    QTcpServer mServer;
};

TEST_F(NetworkAccessManagerHandlerTest, RedirectsAndNetworkErrors) {
    // %zz is not a valid percent escape, yet the sign-in must still be told with its scheme and
    // without a network error. The lower-case header name has to be recognised too.
    PlainServer unparsable("HTTP/1.1 302 Found\r\nlocation: wyxsso:%zz\r\nContent-Length: 0\r\n\r\n");
    load(unparsable.url("/a"));
    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_EQ(signIns[0].first, "wyxsso");
    EXPECT_TRUE(errors.empty());

    PlainServer moved("HTTP/1.1 301 Moved\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n");
    load(moved.url("/b"));
    EXPECT_EQ(signIns.size(), 1u);

    // The head promises 100 bytes, but the connection closes after the 5 of "short", so the reply
    // fails although its redirect was readable. The error has to be told before the sign-in.
    PlainServer broken("HTTP/1.1 302 Found\r\nLocation: https://portal.test/done\r\nContent-Length: 100\r\n\r\nshort");
    order.clear();
    load(broken.url("/c"));
    ASSERT_EQ(order, (std::vector<std::string>{"error", "signIn"}));
    EXPECT_EQ(signIns.back().first, "https");
    EXPECT_EQ(signIns.back().second, QUrl("https://portal.test/done"));
    EXPECT_EQ(errors.back(), "Remote Host Closed Error");
}

TEST_F(NetworkAccessManagerHandlerTest, CookieJarEmpties) {
    WYXQNetworkCookieJar jar;
    jar.setCookiesFromUrl({QNetworkCookie("a", "1")}, QUrl("http://portal.test/"));
    ASSERT_EQ(jar.allCookies().size(), 1);
    jar.cleanAllCookies();
    EXPECT_TRUE(jar.allCookies().isEmpty());
}

}  // namespace
