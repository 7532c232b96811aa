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
//
// Each request of the catalogue is one slot answering with one signal;
// "not read" requests answer nothing. Requests of the web server answer
// only when their reply arrives, and not at all when it fails.
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/tray/TrayMetaTypes.h"
#include "cli/BackupConn.h"
#include "cli/FormatXml.h"
#include "db/DataSet.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class QNetworkReply;

class DataConnection : public QObject {
    Q_OBJECT
public:
    explicit DataConnection(bool autoLogout);
    ~DataConnection() override;

    int getLastError() const;
    // Rebuilds the request channel under the name, which the connection
    // layer hands to the agent at each connect; the old channel's closing
    // ends the session, so it is called before start.
    void setBackupConnChannelName(const QString& name);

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
    // Ends the polls, the announcement and the web requests; on the
    // connection thread, as it ends. No request is made after it.
    void stop();
    void updateWyxInfoRequest();
    void genSessionRequest(bool autoLogout);
    void getToken();
    void announceImHere();
    void updateMainWyxImHere();
    void dataRequest(RequestContainer request);
    void httpResponse(QNetworkReply* reply);

    // Over AAPI.
    void startStopBackupRequest(bool startBackup);
    void startStopBMBackupRequest(bool startBackup);
    void createFolderRequest(E_FolderType folderType, QString passPhrase);
    void attachFolderRequest(QString passPhrase);
    void connectNowRequest();
    void checkAttachFolderStatusRequest(QString loginStatusURL);
    void setSuspendRequest(bool suspended);
    void setSuspendCumuloRequest(bool suspended);
    void updateStartupInfoRequest();
    void getProxyRequest();
    void setSetupWizardStatusRequest(QString status);
    void logoutRequest();
    void getFoldersForRefreshRequest();
    void getCurrentLogLevelRequest();
    void updateDownloadProgressRequest();
    void getBackupServerParamsRequest();
    void addToBackupRequest(QStringList files, QStringList folders);
    void removeFromBackupRequest(QStringList files, QStringList folders);
    void sendWriteToLog(QString details);

    // Over the web server.
    void getScheduleInfoRequest();
    void getSelectFoldersForBackupRequest();
    void getSsoServerRequest();
    void getQuotaDataRequest();
    void setLanguageRequest(QString guiLanguage);
    void syncFolderRequest(bool enable, QString path);
    void includeInSyncRequest(bool enable, QString path);
    void viewOnlineRequest(QString path);
    void shareThisRequest(QString path);

signals:
    void updateWyxInfoResponseSignal(bool success, int conn_rc, QString backServiceRes);
    void genSessionResponseSignal(bool success, QString guiSession);
    void dataResponseSignal(ResponseContainer response, RequestContainer request);

    void createFolderResponseSignal(bool success, QString resDesc);
    void attachFolderResponseSignal(bool success, QString attachFolderStatusURL);
    void checkAttachFolderStatusResponseSignal(bool success, QString loginStatus, QString statusResult);
    void updateStartupInfoResponseSignal(bool success, QString genRes);
    void proxyRequestSignal(QString proxyAddress, QString proxyPort, QString proxyUsername, QString proxyPassword,
                            QString proxyConfiguration);
    void getFoldersForRefreshResponseSignal(QStringList foldersList);
    void getCurrentLogLevelResponseSignal(DataSet res);
    void updateDownloadProgressResponseSignal(bool success, DataSet res);
    void getBackupServerParamsResponseSignal(DataSet res);
    void addToBackupResponseSignal(DataSet res);
    void removeFromBackupResponseSignal(DataSet res);

    void getScheduleInfoResponseSignal(DataSet dsSchedule);
    void getSelectFoldersForBackupResponseSignal(DataSet dsSchedule);
    void getSsoServerResponseSignal(DataSet dsSsoServer);
    void getQuotaDataResponseSignal(DataSet dsQuota);
    void syncFolderResponseSignal(DataSet res);
    void includeInSyncResponseSignal(DataSet res);
    void viewOnlineResponseSignal(DataSet res);
    void shareThisResponseSignal(DataSet res);

private:
    void getTokenResponse(DataSet data);
    void answerFailed(const RequestContainer& request, int result);
    // One exec (method 3) on the request channel; 0 when the agent answered 200.
    int exec(const std::string& body, const char* path, std::string* answer = nullptr);
    // The answer parsed; false (and logged) when it is not data-set XML.
    bool parseAnswer(const std::string& answer, const char* function, DataSet& data);
    void postCloudSyncCommand(const char* command, const QString& path, ReplyHandler handler);

    std::unique_ptr<BackupConn> m_backupConn;
    std::unique_ptr<QTimer> m_updateTimer;
    std::unique_ptr<QTimer> m_announceTimer;
    QNetworkAccessManager* m_networkManager;  // a child, so that it moves to our thread
    QMap<QNetworkReply*, ReplyHandler> m_replyCallbacks;
    QMap<QNetworkReply*, std::shared_ptr<RequestContainer>> m_replyRequests;
    QString m_httpSrvPort;
    bool m_autoLogout;
};
