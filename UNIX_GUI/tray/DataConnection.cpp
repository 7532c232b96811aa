/*
 * Keeps a polling loop, a login state and two request channels going on one thread. Each poll
 * reads the status report, tells the listeners, takes the web server's port from the answer and,
 * if no session id is held, asks for one; a web GET then brings the token that later PUT and POST
 * requests carry. AAPI requests block and answer before the slot returns, while web requests are
 * entered in a map and answered from httpResponse when their reply finishes. The port must
 * therefore be known before the first web request, which is why the session request follows the
 * poll.
 */
#include "UNIX_GUI/tray/DataConnection.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "cli/CXml.h"
#include "cli/FormatXml.h"
#include "common/AAPITypes.h"
#include "db/DBException.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <mutex>

namespace {

// Guards the id and the token below. Each accessor locks for a single read or write, so two calls
// in a row may see values from before and after a channel closed.
std::mutex sessionMutex;
QByteArray sessionId;
QByteArray sessionToken;

const char kTokenHeader[] = "X-ZOVRA-TOKEN";
// Interval of both the status poll and the repeated announcement.
const int kPollMs = 1000;
// The client's code for a socket the user may not open.
const int kNoAccess = -2;

// The caller passes its own line and function name, because __LINE__ taken here would name this
// helper at every entry.
void logAt(GuiLogger::LogPriority priority, int line, const char* function, const QString& message) {
    GuiLogger::GetInstance().write(priority, __FILE__, QString::number(line), function, message);
}

void logError(int line, const char* function, const QString& message) {
    logAt(GuiLogger::LogPriorityError, line, function, message);
}

void setSession(const QByteArray& id) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    sessionId = id;
}

void setToken(const QByteArray& token) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    sessionToken = token;
}

// Empty text is the null data set; anything else must be data-set XML.
DataSet parseBody(const std::string& text) {
    // Without this test an answer with no body would go to the XML parser; here it counts as a
    // good answer that holds no data.
    if (text.empty()) return DataSet();
    return DataSet::fromXML(text);
}

// The value is encoded first, so that markup characters in it cannot break the val element around
// it.
std::string lonelyValue(const QString& value) { return "<val>" + CXml::xmlEncode(value.toStdString()) + "</val>"; }

// The text starts out empty and stays so for a null data set, so callers need no null test of
// their own.
QString optionalText(const DataSet& data, const char* name) {
    std::string value;
    if (data != DataSet::NullDataSet) data.getOptionalStringVal(name, value);
    return QString::fromStdString(value);
}

const char kAgentPath[] = "/status/agent";
const char kAgentCommandPath[] = "/status/agent/";
const char kServicesPath[] = "/status/services";
const char kCloudSyncPath[] = "/config/cloudsync";
const char kDeviceConfigPath[] = "/config/device";
const char kLocalBackupPath[] = "/config/backup/local";
// This path belongs to the web server and goes through httpExec; the ones above are AAPI paths
// given to the request channel.
const char kWebCloudSyncPath[] = "/admingui/api/config/cloudsync";

}  // namespace

DataConnection::DataConnection(bool autoLogout)
    : m_backupConn(std::make_unique<BackupConn>(&DataConnection::DataConnection_callback_closeSessioncallback)),
      m_networkManager(new QNetworkAccessManager(this)),
      m_autoLogout(autoLogout) {
    // One connection serves every reply of the manager, so httpResponse has to find out from the
    // two maps whom a reply belongs to.
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &DataConnection::httpResponse);
}

DataConnection::~DataConnection() = default;

int DataConnection::getLastError() const { return m_backupConn->GetLastError(); }

void DataConnection::setBackupConnChannelName(const QString& name) {
    // The old channel is destroyed before the new one is built. Assigning directly would construct
    // the new channel first, and the old one's closing would then come after the new one's
    // opening.
    m_backupConn.reset();
    m_backupConn = std::make_unique<BackupConn>(&DataConnection::DataConnection_callback_closeSessioncallback,
                                                name.toStdString());
}

// Returns a copy made under the lock, so the caller can use it while another thread clears the
// original.
QByteArray DataConnection::guiSession() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return sessionId;
}

QByteArray DataConnection::guiToken() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return sessionToken;
}

// Takes sessionMutex, which is not recursive: code that holds the lock must neither call this nor
// close a channel, or it would block on itself. Id and token go together under one lock, and the
// empty id makes the next successful poll ask for a new session.
void DataConnection::DataConnection_callback_closeSessioncallback() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    sessionId.clear();
    sessionToken.clear();
}

// Polls once at once, so listeners need not wait a full interval for the first report. The timer
// is created here and not in the constructor because a QTimer belongs to the thread that creates
// it and must be started there.
void DataConnection::start() {
    updateWyxInfoRequest();
    m_updateTimer = std::make_unique<QTimer>();
    connect(m_updateTimer.get(), &QTimer::timeout, this, &DataConnection::updateWyxInfoRequest);
    m_updateTimer->start(kPollMs);
}

void DataConnection::stop() {
    // Timers have to be stopped on their own thread, so they are destroyed here and not left to
    // the destructor, which may run on another one.
    m_updateTimer.reset();
    m_announceTimer.reset();
    // A web answer still awaited holds a timer of this thread: the manager
    // goes here, with its replies, not later from the thread that owns us.
    delete m_networkManager;
    m_networkManager = nullptr;
}

// One poll. Listeners get the report first, then the session is looked after; a failed poll also
// reports the session as failed, though the stored id is left alone.
void DataConnection::updateWyxInfoRequest() {
    std::string answer;
    const int rc = exec(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", &answer);
    // A refused socket (-2) is told apart from an agent that is not there.
    const int connRc = rc == 0 ? 0 : m_backupConn->GetLastError() == kNoAccess ? kNoAccess : -1;
    // Examples of the second value: exec returning 0 gives 0; a failure with last error -2 gives
    // -2; a failure with another last error gives -1.
    emit updateWyxInfoResponseSignal(rc == 0, connRc, QString::fromStdString(answer));
    if (rc != 0) {
        emit genSessionResponseSignal(false, QString());
        return;
    }
    // Stored before the session request below, since getToken builds its URL from this port. It is
    // read again at each good poll, so a changed port is picked up.
    m_httpSrvPort = QString::fromStdString(CXml::FindAttVal(answer, "httpSrvPort"));
    if (guiSession().isEmpty()) genSessionRequest(m_autoLogout);
}

// Gets a session id over AAPI and then goes on to the token over the web server. Success is not
// signalled here but in getTokenResponse, once the web server has answered too.
void DataConnection::genSessionRequest(bool autoLogout) {
    std::string answer;
    const std::string body = FormatXml::formatGenSession(autoLogout, guiSession().toStdString());
    if (exec(body, "/status/device", &answer) != 0) {
        // A refused request drops the id and token held so far, so the next good poll finds no
        // session and tries again.
        DataConnection_callback_closeSessioncallback();
        emit genSessionResponseSignal(false, QString());
        return;
    }
    // The id must be stored before getToken, because httpExec puts the stored id into the query of
    // that very request. Should the value be empty, the next poll asks again.
    setSession(QByteArray::fromStdString(CXml::FindVal(answer)));
    getToken();
}

// The request is made for its reply header, not its body. It has to be a GET, because httpResponse
// takes a token only from replies to GET requests.
void DataConnection::getToken() {
    httpExec("/admingui/api/config/agent/serverType", QNetworkAccessManager::GetOperation,
             &DataConnection::getTokenResponse, QString());
}

// The data is ignored. httpResponse has stored the token, if the reply had one, before it calls
// this, so a listener can send changes at once. The id is read anew, and is empty if a channel
// closed in the meantime.
void DataConnection::getTokenResponse(DataSet) { emit genSessionResponseSignal(true, QString::fromUtf8(guiSession())); }

// Repeats the announcement each second until one is accepted. The first attempt comes after one
// interval, and a second call replaces the running timer.
void DataConnection::announceImHere() {
    m_announceTimer = std::make_unique<QTimer>();
    connect(m_announceTimer.get(), &QTimer::timeout, this, &DataConnection::updateMainWyxImHere);
    m_announceTimer->start(kPollMs);
}

void DataConnection::updateMainWyxImHere() {
    QString name;
    PlatformFactory::GetEventHandler().isMultiUserMode(name);
    // The announcement goes over a connection made for this one attempt, not over the request
    // channel m_backupConn.
    BackupConn announcement;
    // The timer is tested as well because this is a public slot and can run when no announcement
    // timer exists.
    if (announcement.SendToBackService(FormatXml::formatAnnounceCmd(name), kAgentPath, AAPI_POST) == 0 &&
        m_announceTimer) {
        // Called from the timer's own signal: released once it has returned.
        m_announceTimer->stop();
        // release gives up ownership first; if the unique_ptr kept the pointer, the timer would be
        // deleted a second time later.
        m_announceTimer.release()->deleteLater();
    }
}

int DataConnection::exec(const std::string& body, const char* path, std::string* answer) {
    return m_backupConn->SendToBackService(body, path, AAPI_POST, answer);
}

// An empty answer is a success and gives the null data set. When parsing throws, the assignment
// does not take place and data keeps what it held before.
bool DataConnection::parseAnswer(const std::string& answer, const char* function, DataSet& data) {
    try {
        data = parseBody(answer);
        return true;
    } catch (const DBException& e) {
        // The exception ends here. Let out of a slot, it would pass into Qt's event loop, which
        // does not support that.
        logError(__LINE__, function, QString("Unreadable answer for function ") + function + ": " + e.what());
        return false;
    }
}

// The windows show the run the user started or stopped at once, not at the
// next poll: the status is read again as soon as the agent has answered.
void DataConnection::startStopBackupRequest(bool startBackup) {
    exec(FormatXml::formatStartStopBackupCmd(startBackup ? "startBackup" : "stopBackup"), kAgentCommandPath);
    updateWyxInfoRequest();
}

// The result of the command is not looked at; the status report read straight afterwards is what
// tells the listeners about it.
void DataConnection::startStopBMBackupRequest(bool startBackup) {
    exec(FormatXml::formatStartStopBackupCmd(startBackup ? "startBM" : "stopBM"), "/config/backup/bareMetal");
    updateWyxInfoRequest();
}

// Blocks until the agent answers, then emits one signal. Only a failure carries text, taken from
// the msg value of the agent's answer.
void DataConnection::createFolderRequest(E_FolderType folderType, QString passPhrase) {
    std::string answer;
    if (exec(FormatXml::formatCreateFolderCmd(folderType, passPhrase.toStdString()), kServicesPath, &answer) == 0)
        emit createFolderResponseSignal(true, QString());
    else
        emit createFolderResponseSignal(false, QString::fromStdString(CXml::FindAttVal(answer, "msg")));
}

// Success means that the agent accepted the request. The URL it returns is the one to hand to
// checkAttachFolderStatusRequest, which asks how the attachment is going.
void DataConnection::attachFolderRequest(QString passPhrase) {
    std::string answer;
    if (exec(FormatXml::formatAttachFolderCmd(passPhrase.toStdString()), kServicesPath, &answer) != 0) {
        emit attachFolderResponseSignal(false, QString());
        return;
    }
    QString url;
    const size_t open = answer.find("<val>");
    // If the opening tag is missing, close takes npos as well, so the one test below covers both
    // tags.
    const size_t close = open == std::string::npos ? open : answer.find("</val>", open);
    // The 5 is the length of the opening tag. For "<val>/x</val>" open is 0 and close is 7, so two
    // characters are taken from position 5: "/x". Without a complete pair the URL stays empty, and
    // success is still reported.
    if (close != std::string::npos) url = QString::fromStdString(answer.substr(open + 5, close - open - 5));
    emit attachFolderResponseSignal(true, url);
}

void DataConnection::connectNowRequest() { exec(FormatXml::formatConnectNowCmd(), kAgentPath); }

// The URL serves as an AAPI path on the request channel. An empty one, as attachFolderRequest
// gives for an answer without a val element, is answered as failed without an exchange.
void DataConnection::checkAttachFolderStatusRequest(QString loginStatusURL) {
    std::string answer;
    if (loginStatusURL.isEmpty() ||
        m_backupConn->SendToBackService(std::string(), loginStatusURL.toStdString(), AAPI_GET, &answer) != 0) {
        emit checkAttachFolderStatusResponseSignal(false, QString(), QString());
        return;
    }
    // The return code sits inside the result value, so it takes two lookups: result out of the
    // answer, then attachFolderRC out of result.
    const std::string result = CXml::FindAttVal(answer, "result");
    emit checkAttachFolderStatusResponseSignal(true, QString::fromStdString(CXml::FindAttVal(answer, "status")),
                                               QString::fromStdString(CXml::FindAttVal(result, "attachFolderRC")));
}

void DataConnection::setSuspendRequest(bool suspended) {
    exec(FormatXml::formatSuspendBackupCmd(suspended ? "true" : "false"), kAgentCommandPath);
}

// The flag is turned round on the way: true writes the mode "disabled", which CloudSyncStatus
// shows as suspended, and false writes "enabled".
void DataConnection::setSuspendCumuloRequest(bool suspended) {
    m_backupConn->SendToBackService(suspended ? "<val>disabled</val>" : "<val>enabled</val>", "/config/cloudsync/mode",
                                    AAPI_PUT);
}

void DataConnection::updateStartupInfoRequest() {
    std::string answer;
    const int rc = exec(FormatXml::formatStartupInfoCmd(), "/status/uiStatusReport", &answer);
    emit updateStartupInfoResponseSignal(rc == 0, QString::fromStdString(answer));
}

// Every outcome emits the signal. Failure gives five empty strings, and so does an empty answer,
// which is read as the null data set; only failure is logged.
void DataConnection::getProxyRequest() {
    std::string answer;
    DataSet proxy;
    if (m_backupConn->SendToBackService(std::string(), "/config/network/proxy", AAPI_GET, &answer) != 0 ||
        !parseAnswer(answer, "getProxyRequest", proxy)) {
        logError(__LINE__, "getProxyRequest", "Failed to get proxy parameters");
        emit proxyRequestSignal(QString(), QString(), QString(), QString(), QString());
        return;
    }
    emit proxyRequestSignal(optionalText(proxy, "address"), optionalText(proxy, "port"),
                            optionalText(proxy, "username"), optionalText(proxy, "password"),
                            optionalText(proxy, "configurationMode"));
}

void DataConnection::setSetupWizardStatusRequest(QString status) {
    m_backupConn->SendToBackService(lonelyValue(status), "/config/agent/setupWizardStatus", AAPI_PUT);
}

void DataConnection::logoutRequest() { exec(FormatXml::formatLogout(), kAgentPath); }

// A failed request also emits the signal, with an empty list, so the receiver cannot tell it from
// an answer that names no folder.
void DataConnection::getFoldersForRefreshRequest() {
    std::string answer;
    QStringList folders;
    if (exec(FormatXml::formatGetFoldersForRefreshCmd(), kCloudSyncPath, &answer) == 0)
        for (const std::string& folder : CXml::FindListAttVal(answer, "folder"))
            folders << QString::fromStdString(folder);
    emit getFoldersForRefreshResponseSignal(folders);
}

// The signal comes only with a readable answer. A failed exchange and an unreadable answer both
// end in the log entry alone.
void DataConnection::getCurrentLogLevelRequest() {
    std::string answer;
    DataSet level;
    if (exec(DataSet::toXML(FormatXml::formatMethodWithNoParams("getCurrentLogLevel")), kDeviceConfigPath,
             &answer) == 0 &&
        parseAnswer(answer, "getCurrentLogLevelRequest", level))
        emit getCurrentLogLevelResponseSignal(level);
    else
        logError(__LINE__, "getCurrentLogLevelRequest", "Failed to send kolp request for function getCurrentLogLevel");
}

// Always emits one signal, with success false and a null data set on failure. What follows the
// failure signal only serves the log.
void DataConnection::updateDownloadProgressRequest() {
    std::string answer;
    DataSet progress;
    if (exec(DataSet::toXML(FormatXml::formatMethodWithNoParams("getCurrDownloadingProgress")), kCloudSyncPath,
             &answer) == 0 &&
        parseAnswer(answer, "updateDownloadProgressRequest", progress)) {
        emit updateDownloadProgressResponseSignal(true, progress);
        return;
    }
    emit updateDownloadProgressResponseSignal(false, DataSet());
    DataSet error;
    // The answer to a failed request may hold an ErrorReport with the reason. An empty or
    // unreadable answer, or one of another class, ends here; the null test comes before getClass
    // so that no class is asked of a null set.
    if (answer.empty() || !parseAnswer(answer, "updateDownloadProgressRequest", error) ||
        error == DataSet::NullDataSet || std::string(error.getClass()) != "ErrorReport")
        return;
    logAt(GuiLogger::LogPriorityDebug, __LINE__, "updateDownloadProgressRequest",
          "getCurrDownloadingProgress request failed (" + optionalText(error, "msg") + ")");
}

void DataConnection::getBackupServerParamsRequest() {
    std::string answer;
    DataSet params;
    if (exec(DataSet::toXML(FormatXml::formatMethodWithNoParams("getBackupServerParams")), kLocalBackupPath,
             &answer) == 0 &&
        parseAnswer(answer, "getBackupServerParamsRequest", params))
        emit getBackupServerParamsResponseSignal(params);
    else
        logError(__LINE__, "getBackupServerParamsRequest",
                 "Failed to send kolp request for function getBackupServerParamsRequest");
}

// Shares its command format with removeFromBackupRequest; the last argument, true here and false
// there, picks the direction. The signal comes only when the answer could be read.
void DataConnection::addToBackupRequest(QStringList files, QStringList folders) {
    std::string answer;
    DataSet result;
    if (exec(FormatXml::formatAddRemoveToBackup(files, folders, true), kLocalBackupPath, &answer) == 0 &&
        parseAnswer(answer, "addToBackupRequest", result))
        emit addToBackupResponseSignal(result);
    else
        logError(__LINE__, "addToBackupRequest", "Failed to send kolp request for function addToBackupRequest");
}

void DataConnection::removeFromBackupRequest(QStringList files, QStringList folders) {
    std::string answer;
    DataSet result;
    if (exec(FormatXml::formatAddRemoveToBackup(files, folders, false), kLocalBackupPath, &answer) == 0 &&
        parseAnswer(answer, "removeFromBackupRequest", result))
        emit removeFromBackupResponseSignal(result);
    else
        logError(__LINE__, "removeFromBackupRequest",
                 "Failed to send kolp request for function removeFromBackupRequest");
}

void DataConnection::sendWriteToLog(QString details) {
    std::string answer;
    if (exec(FormatXml::formatWriteToLog(details), kDeviceConfigPath, &answer) != 0)
        logError(__LINE__, "sendWriteToLog",
                 "Failed to send kolp request for function sendWriteToLog" + QString::fromStdString(answer));
}

// The handler is the signal itself: a Qt signal is an ordinary member function, so calling it
// through the pointer in httpResponse emits it. The other web requests with a response signal work
// the same way.
void DataConnection::getScheduleInfoRequest() {
    httpExec("/admingui/api/", QNetworkAccessManager::PostOperation, &DataConnection::getScheduleInfoResponseSignal,
             QString::fromStdString(FormatXml::formatGetScheduleInfo()));
}

void DataConnection::getSelectFoldersForBackupRequest() {
    httpExec("/admingui/api/proc/backup/quotaData", QNetworkAccessManager::GetOperation,
             &DataConnection::getSelectFoldersForBackupResponseSignal, QString());
}

void DataConnection::getSsoServerRequest() {
    httpExec("/admingui/api/status/agent/ssoServer", QNetworkAccessManager::GetOperation,
             &DataConnection::getSsoServerResponseSignal, QString());
}

void DataConnection::getQuotaDataRequest() {
    httpExec("/admingui/api/status/services", QNetworkAccessManager::PostOperation,
             &DataConnection::getQuotaDataResponseSignal, QString::fromStdString(FormatXml::formatGetQuotaData()));
}

// Uses the overload without a handler, so nothing is registered for the reply and no signal
// follows.
void DataConnection::setLanguageRequest(QString guiLanguage) {
    httpExec("/admingui/api/config/gui/language", QNetworkAccessManager::PutOperation,
             QString::fromStdString(lonelyValue(guiLanguage)));
}

// Common route of the folder commands below, which differ in command name and handler. The path
// travels in the XML body, not in the URL.
void DataConnection::postCloudSyncCommand(const char* command, const QString& path, ReplyHandler handler) {
    httpExec(kWebCloudSyncPath, QNetworkAccessManager::PostOperation, handler,
             QString::fromStdString(FormatXml::formatCloudSyncCommand(command, path, false, QString(), false)));
}

void DataConnection::syncFolderRequest(bool enable, QString path) {
    postCloudSyncCommand(enable ? "addToCloudSync" : "removeFromCloudSync", path,
                         &DataConnection::syncFolderResponseSignal);
}

void DataConnection::includeInSyncRequest(bool enable, QString path) {
    postCloudSyncCommand(enable ? "includeFolder" : "excludeFolder", path, &DataConnection::includeInSyncResponseSignal);
}

void DataConnection::viewOnlineRequest(QString path) {
    postCloudSyncCommand("getCumuloUrl", path, &DataConnection::viewOnlineResponseSignal);
}

void DataConnection::shareThisRequest(QString path) {
    postCloudSyncCommand("getCumuloInviteUrl", path, &DataConnection::shareThisResponseSignal);
}

// Builds and sends one web request and registers nothing; the reply still reaches httpResponse.
// Port, session id and token are read at the moment of sending, so a request made before the first
// good poll has no port.
QNetworkReply* DataConnection::httpExec(const QString& path, QNetworkAccessManager::Operation operation,
                                        const QString& body) {
    QNetworkRequest request;
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setUrl(QUrl("http://localhost:" + m_httpSrvPort + path +
                        "?_zovraSessionId_=" + QString::fromUtf8(guiSession()),
                        QUrl::TolerantMode));
    // The length header below counts bytes, not characters, so it is taken from the encoded text:
    // "é" is one character but two bytes.
    const QByteArray data = body.toUtf8();
    switch (operation) {
        case QNetworkAccessManager::GetOperation:
            // A GET sends neither the body nor the token.
            return m_networkManager->get(request);
        case QNetworkAccessManager::PutOperation:
        case QNetworkAccessManager::PostOperation:
            request.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml; charset=UTF-8");
            request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
            // Every change carries the token. Qt drops a header whose value
            // is null; an unknown token still goes, empty.
            request.setRawHeader(kTokenHeader, guiToken().isNull() ? QByteArray("") : guiToken());
            if (operation == QNetworkAccessManager::PutOperation) return m_networkManager->put(request, data);
            return m_networkManager->post(request, data);
        default:
            logError(__LINE__, "httpExec", "Unrecognized operation " + QString::number(operation));
            return nullptr;
    }
}

QNetworkReply* DataConnection::httpExec(const QString& path, QNetworkAccessManager::Operation operation,
                                        ReplyHandler handler, const QString& body) {
    QNetworkReply* reply = httpExec(path, operation, body);
    // Registering after sending is in time: finished is delivered through this thread's event
    // loop, which cannot run before this method returns. This holds only while requests are made
    // on the connection thread.
    if (reply) m_replyCallbacks[reply] = handler;
    return reply;
}

// The request's path is relative to "/admingui/api", unlike the full paths given to the other
// overloads.
bool DataConnection::httpExec(RequestContainer& request) {
    QNetworkReply* reply = httpExec("/admingui/api" + request.m_path,
                                    requestOperationToHttpOperation(request.m_operation),
                                    QString::fromStdString(DataSet::toXML(request.m_data)));
    if (!reply) return false;
    // A copy is kept until the reply comes, because dataResponseSignal hands the request back and
    // the caller's object may be gone by then.
    m_replyRequests[reply] = std::make_shared<RequestContainer>(request);
    return true;
}

// A request that will get no reply is answered at once, so that generic
// callers never wait for an answer that cannot come.
void DataConnection::answerFailed(const RequestContainer& request, int result) {
    ResponseContainer response;
    response.m_result = result;
    emit dataResponseSignal(response, request);
}

// End point of all web replies. A reply belongs to a handler, to a generic request or to neither.
// On failure only a generic request is answered; a handler is not called.
void DataConnection::httpResponse(QNetworkReply* reply) {
    // Said first so that every return below frees the reply. Deletion waits for the event loop, so
    // the reply stays usable throughout this method.
    reply->deleteLater();
    // take removes the entry as it reads it, so no pointer to a deleted reply stays in the maps. A
    // reply that is not found gives a null handler or a null request.
    const ReplyHandler handler = m_replyCallbacks.take(reply);
    const std::shared_ptr<RequestContainer> request = m_replyRequests.take(reply);
    if (reply->error() != QNetworkReply::NoError) {
        // The query carries the session id, which stays out of the log.
        const QString url = reply->url().toString(QUrl::RemoveQuery);
        QString reason = reply->errorString();
        // The error text can contain the full URL, so the query is cut out of it as well.
        reason.replace(reply->url().toString(), url);
        logError(__LINE__, "httpResponse", "http response failure. url:" + url + " reason:" + reason);
        if (request) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The result is the HTTP status if there was one, such as 404. If the server was never
            // reached, the attribute is missing, toInt gives 0 and the result is -1.
            answerFailed(*request, status ? status : -1);
        }
        return;
    }
    // Done before the handler runs, so a request sent from the handler already carries the new
    // token. A GET reply without the header leaves the stored token as it is.
    if (reply->operation() == QNetworkAccessManager::GetOperation && reply->hasRawHeader(kTokenHeader))
        setToken(reply->rawHeader(kTokenHeader));
    const QByteArray body = reply->readAll();
    // The text ends at the first zero byte, if any: with one at index 8 of a ten-byte body, eight
    // bytes are parsed. indexOf gives -1 when there is none, and the whole body is used.
    const int nul = body.indexOf('\0');
    DataSet data;
    try {
        data = parseBody(QString::fromUtf8(nul < 0 ? body : body.left(nul)).toStdString());
    } catch (const DBException& e) {
        logError(__LINE__, "httpResponse",
                 "http response not readable. url:" + reply->url().toString(QUrl::RemoveQuery) + " reason:" + e.what());
        if (request) answerFailed(*request, -1);
        return;
    }
    if (handler) {
        (this->*handler)(data);
    } else if (request) {
        ResponseContainer response;
        response.m_data = data;
        emit dataResponseSignal(response, *request);
    } else {
        logError(__LINE__, "httpResponse", "Unrecognized reply");
    }
}

// Sends a generic request over the channel it names. AAPI requests block and are answered before
// this returns; a web request that was sent is answered later by httpResponse. An unknown channel,
// or an operation that cannot be sent, is answered at once with -1.
void DataConnection::dataRequest(RequestContainer request) {
    if (request.m_connection == RequestContainer::HttpConnection) {
        if (!httpExec(request)) answerFailed(request, -1);
        return;
    }
    if (request.m_connection != RequestContainer::AapiConnection) {
        answerFailed(request, -1);
        return;
    }
    const int method = requestOperationToKolpMethod(request.m_operation);
    ResponseContainer response;
    std::string answer;
    // A negative method skips the exchange and goes straight to the failure branch with -1;
    // otherwise the result is what the channel returned.
    response.m_result = method < 0 ? -1
                                   : m_backupConn->SendToBackService(DataSet::toXML(request.m_data),
                                                                    request.m_path.toStdString(), method, &answer);
    if (response.m_result == 0) {
        try {
            response.m_data = parseBody(answer);
        } catch (const DBException& e) {
            logError(__LINE__, "dataRequest", QString("Unreadable answer for function dataRequest: ") + e.what());
            // The exchange succeeded but its answer cannot be read, so the caller sees -1 with no
            // data and not a success with nothing in it.
            response.m_result = -1;
        }
    } else {
        logError(__LINE__, "dataRequest", "Failed to send kolp request for function dataRequest");
    }
    emit dataResponseSignal(response, request);
}

// The enumerator's own number is passed on as the AAPI method, so the values from GetOperation to
// PostOperation must stay in step with the AAPI numbering.
int DataConnection::requestOperationToKolpMethod(RequestContainer::DataRequestOperation operation) {
    if (operation >= RequestContainer::GetOperation && operation <= RequestContainer::PostOperation) return operation;
    logError(__LINE__, "requestOperationToKolpMethod",
             "No eAAPIMethod defined for operation " + QString::number(operation));
    return -1;
}

QNetworkAccessManager::Operation DataConnection::requestOperationToHttpOperation(
    RequestContainer::DataRequestOperation operation) {
    // Each operation returns from its case, so only a value outside the enumeration gets past the
    // switch.
    switch (operation) {
        case RequestContainer::GetOperation:
            return QNetworkAccessManager::GetOperation;
        case RequestContainer::PutOperation:
            return QNetworkAccessManager::PutOperation;
        // Mapped here but not sent by httpExec, which returns null for it; dataRequest then
        // answers such a web request with -1.
        case RequestContainer::DeleteOperation:
            return QNetworkAccessManager::DeleteOperation;
        case RequestContainer::PostOperation:
            return QNetworkAccessManager::PostOperation;
    }
    logError(__LINE__, "requestOperationToHttpOperation",
             "No QNetworkAccessManager defined for operation " + QString::number(operation));
    // httpExec does not send this value either, so a bad operation ends in a failed answer and not
    // in a wrong request.
    return QNetworkAccessManager::UnknownOperation;
}
