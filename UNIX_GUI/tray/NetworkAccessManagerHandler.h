#pragma once
// Network access of the embedded web pages that talk to the portal: reports
// network errors and 302 redirects (possible ends of a web sign-in), and
// stops requests whose certificate has problems unless the user accepted
// them for that address (trustedUrl). The acceptance covers only the
// certificate reported at that address; another certificate there is
// stopped again. GUI thread only.
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>

class QNetworkReply;

class NetworkAccessManagerHandler : public QObject {
    Q_OBJECT
public:
    explicit NetworkAccessManagerHandler(QObject* parent = nullptr);
    ~NetworkAccessManagerHandler() override;

    // Made on first use; owned by the handler.
    QNetworkAccessManager* getNetworkAccessManager();
    // Drops the manager, so the next one starts without cookies or connections.
    void closeConnection();

    static QString sslEnumToString(QSslError::SslError error);

    // The one address whose certificate problems the user accepted.
    QUrl trustedUrl;

signals:
    void signInSignal(QString urlScheme, QUrl url);
    void networkErrorHandleSignal(QUrl url, QString description, QString error);
    void ssoCertErrorHandleSignal(QUrl url, QMap<QString, QString> iMap);

public slots:
    void handleNetworkReply(QNetworkReply* reply);
    void onIgnoreSSLErrors(QNetworkReply* reply, const QList<QSslError>& error);
    QMap<QString, QString> sslErrorHandler(const QList<QSslError>& error);

private:
    QPointer<QNetworkAccessManager> m_manager;
    // The address and certificate of the last report, which an acceptance covers.
    QUrl m_reportedUrl;
    QSslCertificate m_reportedCertificate;
};
