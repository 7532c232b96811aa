/*
 * Turns the outcome of web requests into signals: errors, 302 redirects and certificate problems.
 * The manager's finished and sslErrors signals lead to handleNetworkReply and onIgnoreSSLErrors. A
 * certificate problem aborts the request and is reported with its descriptions; once trustedUrl
 * holds that address, a repeated request that meets the same certificate goes through. The last
 * reported address and certificate are the state that links the two attempts.
 */
#include "UNIX_GUI/tray/NetworkAccessManagerHandler.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QMetaEnum>
#include <QNetworkReply>
#include <QSslConfiguration>

namespace {

const char kTextA[] =
    "The issuer for the remote certificate cannot be found\nThe authenticity of the remote certificate cannot be "
    "trusted";
const char kTextB[] = "The remote certificate signature could not be read\nor is invalid and should not be trusted";
const char kTextC[] =
    "Part of the remote certificate is not yet valid\nCertificates usually have a range of dates over which\nthey are "
    "to be considered valid, and the certificate\npresented has a starting validity after today's date\nYou should be "
    "cautious about using this site";
const char kTextD[] =
    "The remote certificate has expired.  The certificate wasn't designed to last this long.\nYou should avoid this "
    "site.";
const char kTextE[] =
    "There was an error in the certificate presented.\nSome of the certificate data was improperly formatted\nmaking "
    "it impossible to determine if the certificate\nis valid.  You should not trust this certificate.";
const char kTextF[] =
    "One of the certificates in the chain is being used\nincorrectly (possibly due to configuration problems\nwith "
    "the remote system.  The connection should not\nbe trusted";

// One row of the table below: the name becomes the key in a report and the description its text.
struct CertificateProblem {
    QSslError::SslError code;
    const char* name;
    const char* description;
};

const CertificateProblem kProblems[] = {
    {QSslError::UnableToGetIssuerCertificate, "Unable To Get Issuer Certificate", kTextA},
    {QSslError::UnableToDecryptCertificateSignature, "Unable To Decrypt Certificate Signature", kTextB},
    {QSslError::UnableToDecodeIssuerPublicKey, "Unable To Decode Issuer Public Key", kTextA},
    {QSslError::CertificateSignatureFailed, "Certificate Signature Failed", kTextB},
    {QSslError::CertificateNotYetValid, "Certificate Not Yet Valid", kTextC},
    {QSslError::CertificateExpired, "Certificate Expired", kTextD},
    {QSslError::InvalidNotBeforeField, "Invalid Not Before Field", kTextE},
    {QSslError::InvalidNotAfterField, "Invalid Not After Field", kTextE},
    {QSslError::SelfSignedCertificate, "Self Signed Certificate",
     "The remote certificate is self-signed and untrusted.\nFor address: "},
    {QSslError::SelfSignedCertificateInChain, "Self Signed Certificate In Chain",
     "The certificate chain could be built up using the untrusted certificates but the root could not be found "
     "locally."},
    {QSslError::UnableToGetLocalIssuerCertificate, "Unable To Get Local Issuer Certificate",
     "The issuer certificate of a locally looked up certificate could not be found.\nThis normally means the list of "
     "trusted certificates is not complete."},
    {QSslError::UnableToVerifyFirstCertificate, "Unable To Verify First Certificate",
     "No signatures could be verified because the chain contains only one certificate and it is not self signed."},
    {QSslError::CertificateRevoked, "Certificate Revoked", "The certificate has been revoked. Unused"},
    {QSslError::InvalidCaCertificate, "Invalid CaCertificate", kTextF},
    {QSslError::PathLengthExceeded, "Path Length Exceeded",
     "The basicConstraints pathlength parameter has been exceeded."},
    {QSslError::InvalidPurpose, "Invalid Purpose", kTextF},
    {QSslError::CertificateUntrusted, "Certificate Untrusted", kTextF},
    {QSslError::CertificateRejected, "Certificate Rejected", kTextF},
    {QSslError::UnspecifiedError, "Unspecified Error", "Unspecified Error"},
};
// The suffix keeps codes missing from the table apart from the table's own "Unspecified Error"
// row.
const char kOtherProblem[] = "Unspecified Error_1";

// Null for a code without a row; otherwise a pointer into the static table, which the caller must
// not free.
const CertificateProblem* findProblem(QSslError::SslError code) {
    for (const auto& problem : kProblems)
        if (problem.code == code) return &problem;
    return nullptr;
}

// The caller passes its own line and function, since values taken in here would name this helper.
void logError(int line, const char* function, const QString& message) {
    GuiLogger::GetInstance().write(GuiLogger::LogPriorityError, __FILE__, QString::number(line), function, message);
}

// "HostNotFoundError" -> "Host Not Found Error".
QString readableName(const char* key) {
    QString name;
    // A null key gives an empty name. Each capital after the first character gets a space, so a
    // run of capitals is split too: "ABc" becomes "A Bc".
    for (const QChar c : QString::fromLatin1(key ? key : "")) {
        if (c.isUpper() && !name.isEmpty()) name += ' ';
        name += c;
    }
    return name;
}

}  // namespace

// The parent is not passed on, so no QObject parent deletes the handler; its maker has to.
NetworkAccessManagerHandler::NetworkAccessManagerHandler(QObject*) : QObject(nullptr) {}

NetworkAccessManagerHandler::~NetworkAccessManagerHandler() { closeConnection(); }

QNetworkAccessManager* NetworkAccessManagerHandler::getNetworkAccessManager() {
    if (!m_manager) {
        // Made without a parent, so closeConnection, which the destructor also calls, is what
        // frees it.
        m_manager = new QNetworkAccessManager();
        connect(m_manager, &QNetworkAccessManager::finished, this, &NetworkAccessManagerHandler::handleNetworkReply);
        connect(m_manager, &QNetworkAccessManager::sslErrors, this, &NetworkAccessManagerHandler::onIgnoreSSLErrors);
    }
    return m_manager;
}

void NetworkAccessManagerHandler::closeConnection() {
    // Deletion waits for the event loop, as this may run inside one of the manager's own signals.
    // The pointer is cleared at once, so the next request for a manager makes a new one.
    if (m_manager) m_manager->deleteLater();
    m_manager = nullptr;
}

void NetworkAccessManagerHandler::handleNetworkReply(QNetworkReply* reply) {
    const QNetworkReply::NetworkError error = reply->error();
    // Cancelled requests are not reported as errors: the abort in onIgnoreSSLErrors ends here as
    // one, and that problem has its own signal.
    if (error != QNetworkReply::NoError && error != QNetworkReply::OperationCanceledError &&
        error != QNetworkReply::AuthenticationRequiredError) {
        logError(__LINE__, "handleNetworkReply", reply->errorString());
        const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
        emit networkErrorHandleSignal(reply->url(), reply->errorString(), readableName(key));
    }
    // Also reached after a reported error. A reply without an HTTP status reads as 0 and stops
    // here.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 302) return;
    const QVariant location = reply->header(QNetworkRequest::LocationHeader);
    QUrl url;
    QString scheme;
    if (location.isValid()) {
        url = location.toUrl();
        scheme = url.scheme();
    } else {
        // Without a location parsed by Qt, the raw header is searched instead, ignoring case. The
        // scheme is cut from the text itself, so it survives even if QUrl rejects the value:
        // "app:done" gives "app", while "/next" has no colon and gives an empty scheme.
        for (const auto& header : reply->rawHeaderPairs()) {
            if (QString::fromLatin1(header.first).compare("Location", Qt::CaseInsensitive) != 0) continue;
            const QString value = QString::fromUtf8(header.second);
            url = QUrl(value, QUrl::TolerantMode);
            const int colon = value.indexOf(':');
            scheme = colon < 0 ? QString() : value.left(colon);
            break;
        }
    }
    // A 302 without any Location header is still signalled, with an empty scheme and URL.
    emit signInSignal(scheme, url);
}

void NetworkAccessManagerHandler::onIgnoreSSLErrors(QNetworkReply* reply, const QList<QSslError>& error) {
    const QSslCertificate certificate = reply->sslConfiguration().peerCertificate();
    // The first problem at an address finds trustedUrl empty and is reported. If trustedUrl is
    // then set to that address, the retry passes as long as the certificate is the same. The whole
    // URL is compared, so another path or query on the same host does not match.
    if (!trustedUrl.isEmpty() && reply->url() == trustedUrl && reply->url() == m_reportedUrl &&
        certificate == m_reportedCertificate) {
        reply->ignoreSslErrors(error);
        return;
    }
    // Each new report withdraws the earlier acceptance, which has to be given again for this
    // address and certificate. Both are stored before the signal, so a receiver may set trustedUrl
    // at once.
    trustedUrl.clear();
    m_reportedUrl = reply->url();
    m_reportedCertificate = certificate;
    reply->abort();
    emit ssoCertErrorHandleSignal(reply->url(), sslErrorHandler(error));
}

QMap<QString, QString> NetworkAccessManagerHandler::sslErrorHandler(const QList<QSslError>& error) {
    QMap<QString, QString> descriptions;
    for (const QSslError& one : error) {
        const CertificateProblem* problem = findProblem(one.error());
        const QString key = problem ? QString::fromLatin1(problem->name) : QString::fromLatin1(kOtherProblem);
        const QString text = problem ? QString::fromLatin1(problem->description) : one.errorString();
        // Keyed by name, so the same problem on two certificates of a chain gives one entry with
        // the later text, though both are logged.
        descriptions[key] = text;
        logError(__LINE__, "sslErrorHandler", key + " - " + text);
    }
    return descriptions;
}

// Gives the same names that sslErrorHandler uses as keys, so a result can be looked up in its map.
QString NetworkAccessManagerHandler::sslEnumToString(QSslError::SslError error) {
    const CertificateProblem* problem = findProblem(error);
    return problem ? QString::fromLatin1(problem->name) : QString::fromLatin1(kOtherProblem);
}
