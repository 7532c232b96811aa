#pragma once
// zovra-tray's one connection to the daemon. It polls the status report
// once a second over AAPI, holds a GUI session and its anti-forgery token
// for the daemon's web server, and carries generic requests over either
// channel, answering each with a signal.
//
// Threads: the object lives on a connection thread of its own; its slots
// run there (the state model invokes them through queued connections) and
// every AAPI exchange blocks that thread. The session id and token are
// process-wide: any AAPI channel of the program that closes clears them,
// from whatever thread it runs on, so they are read and written under a lock.
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "cli/BackupConn.h"
#include "db/DataSet.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QNetworkReply;

class DataConnection : public QObject {
    Q_OBJECT
public:
    explicit DataConnection(bool autoLogout);
    ~DataConnection() override;

    int getLastError() const;

    static QByteArray guiSession();
    static QByteArray guiToken();
    static void DataConnection_callback_closeSessioncallback();

    using ReplyHandler = void (DataConnection::*)(DataSet);
    // Sends path on the web server ("http://localhost:<port><path>?_zovraSessionId_=<id>");
    // null when the operation is not sent (anything but get, put and post).
    QNetworkReply* httpExec(const QString& path, QNetworkAccessManager::Operation operation, const QString& body);
    QNetworkReply* httpExec(const QString& path, QNetworkAccessManager::Operation operation, ReplyHandler handler,
                            const QString& body);
    // A generic request over HTTP; false when nothing was sent.
    bool httpExec(RequestContainer& request);

    static int requestOperationToKolpMethod(RequestContainer::DataRequestOperation operation);
    static QNetworkAccessManager::Operation requestOperationToHttpOperation(
        RequestContainer::DataRequestOperation operation);

    // Answers of web requests that never finish end with an error after this.
    static const int kTransferTimeoutMs = 120000;

public slots:
    void start();
    void updateWyxInfoRequest();
    void genSessionRequest(bool autoLogout);
    void getToken();
    void dataRequest(RequestContainer request);
    void httpResponse(QNetworkReply* reply);

signals:
    void updateWyxInfoResponseSignal(bool success, int conn_rc, QString backServiceRes);
    void genSessionResponseSignal(bool success, QString guiSession);
    void dataResponseSignal(ResponseContainer response, RequestContainer request);

private:
    void getTokenResponse(DataSet data);
    void answerFailed(const RequestContainer& request, int result);

    BackupConn m_backupConn;
    std::unique_ptr<QTimer> m_updateTimer;
    QNetworkAccessManager* m_networkManager;
    QMap<QNetworkReply*, ReplyHandler> m_replyCallbacks;
    QMap<QNetworkReply*, std::shared_ptr<RequestContainer>> m_replyRequests;
    QString m_httpSrvPort;
    bool m_autoLogout;
};
