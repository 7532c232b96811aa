#include "UNIX_GUI/tray/DataConnection.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "cli/CXml.h"
#include "cli/FormatXml.h"
#include "common/AAPITypes.h"
#include "db/DBException.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <mutex>

namespace {

std::mutex sessionMutex;
QByteArray sessionId;
QByteArray sessionToken;

const char kTokenHeader[] = "X-ZOVRA-TOKEN";
const int kPollMs = 1000;

void logError(int line, const char* function, const QString& message) {
    GuiLogger::GetInstance().write(GuiLogger::LogPriorityError, __FILE__, QString::number(line), function, message);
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
    if (text.empty()) return DataSet();
    return DataSet::fromXML(text);
}

}  // namespace

DataConnection::DataConnection(bool autoLogout)
    : m_backupConn(&DataConnection::DataConnection_callback_closeSessioncallback),
      m_networkManager(new QNetworkAccessManager(this)),
      m_autoLogout(autoLogout) {
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &DataConnection::httpResponse);
}

DataConnection::~DataConnection() = default;

int DataConnection::getLastError() const { return m_backupConn.GetLastError(); }

QByteArray DataConnection::guiSession() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return sessionId;
}

QByteArray DataConnection::guiToken() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return sessionToken;
}

void DataConnection::DataConnection_callback_closeSessioncallback() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    sessionId.clear();
    sessionToken.clear();
}

void DataConnection::start() {
    updateWyxInfoRequest();
    m_updateTimer = std::make_unique<QTimer>();
    connect(m_updateTimer.get(), &QTimer::timeout, this, &DataConnection::updateWyxInfoRequest);
    m_updateTimer->start(kPollMs);
}

void DataConnection::updateWyxInfoRequest() {
    std::string answer;
    const int rc = m_backupConn.SendToBackService(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", AAPI_POST,
                                                  &answer);
    emit updateWyxInfoResponseSignal(rc == 0, rc, QString::fromStdString(answer));
    if (rc != 0) {
        emit genSessionResponseSignal(false, QString());
        return;
    }
    m_httpSrvPort = QString::fromStdString(CXml::FindAttVal(answer, "httpSrvPort"));
    if (guiSession().isEmpty()) genSessionRequest(m_autoLogout);
}

void DataConnection::genSessionRequest(bool autoLogout) {
    std::string answer;
    const std::string body = FormatXml::formatGenSession(autoLogout, guiSession().toStdString());
    if (m_backupConn.SendToBackService(body, "/status/device", AAPI_POST, &answer) != 0) {
        DataConnection_callback_closeSessioncallback();
        emit genSessionResponseSignal(false, QString());
        return;
    }
    setSession(QByteArray::fromStdString(CXml::FindVal(answer)));
    getToken();
}

void DataConnection::getToken() {
    httpExec("/admingui/api/config/agent/serverType", QNetworkAccessManager::GetOperation,
             &DataConnection::getTokenResponse, QString());
}

void DataConnection::getTokenResponse(DataSet) { emit genSessionResponseSignal(true, QString::fromUtf8(guiSession())); }

QNetworkReply* DataConnection::httpExec(const QString& path, QNetworkAccessManager::Operation operation,
                                        const QString& body) {
    QNetworkRequest request;
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setUrl(QUrl("http://localhost:" + m_httpSrvPort + path +
                        "?_zovraSessionId_=" + QString::fromUtf8(guiSession()),
                        QUrl::TolerantMode));
    const QByteArray data = body.toUtf8();
    switch (operation) {
        case QNetworkAccessManager::GetOperation:
            return m_networkManager->get(request);
        case QNetworkAccessManager::PutOperation:
        case QNetworkAccessManager::PostOperation:
            request.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml; charset=UTF-8");
            request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
            if (operation == QNetworkAccessManager::PutOperation) return m_networkManager->put(request, data);
            request.setRawHeader(kTokenHeader, guiToken());
            return m_networkManager->post(request, data);
        default:
            logError(__LINE__, "httpExec", "Unrecognized operation " + QString::number(operation));
            return nullptr;
    }
}

QNetworkReply* DataConnection::httpExec(const QString& path, QNetworkAccessManager::Operation operation,
                                        ReplyHandler handler, const QString& body) {
    QNetworkReply* reply = httpExec(path, operation, body);
    if (reply) m_replyCallbacks[reply] = handler;
    return reply;
}

bool DataConnection::httpExec(RequestContainer& request) {
    QNetworkReply* reply = httpExec("/admingui/api" + request.m_path,
                                    requestOperationToHttpOperation(request.m_operation),
                                    QString::fromStdString(DataSet::toXML(request.m_data)));
    if (!reply) return false;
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

void DataConnection::httpResponse(QNetworkReply* reply) {
    reply->deleteLater();
    const ReplyHandler handler = m_replyCallbacks.take(reply);
    const std::shared_ptr<RequestContainer> request = m_replyRequests.take(reply);
    if (reply->error() != QNetworkReply::NoError) {
        // The query carries the session id, which stays out of the log.
        const QString url = reply->url().toString(QUrl::RemoveQuery);
        QString reason = reply->errorString();
        reason.replace(reply->url().toString(), url);
        logError(__LINE__, "httpResponse", "http response failure. url:" + url + " reason:" + reason);
        if (request) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answerFailed(*request, status ? status : -1);
        }
        return;
    }
    if (reply->operation() == QNetworkAccessManager::GetOperation && reply->hasRawHeader(kTokenHeader))
        setToken(reply->rawHeader(kTokenHeader));
    const QByteArray body = reply->readAll();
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
    response.m_result = method < 0 ? -1
                                   : m_backupConn.SendToBackService(DataSet::toXML(request.m_data),
                                                                    request.m_path.toStdString(), method, &answer);
    if (response.m_result == 0) {
        try {
            response.m_data = parseBody(answer);
        } catch (const DBException& e) {
            logError(__LINE__, "dataRequest", QString("Unreadable answer for function dataRequest: ") + e.what());
            response.m_result = -1;
        }
    } else {
        logError(__LINE__, "dataRequest", "Failed to send kolp request for function dataRequest");
    }
    emit dataResponseSignal(response, request);
}

int DataConnection::requestOperationToKolpMethod(RequestContainer::DataRequestOperation operation) {
    if (operation >= RequestContainer::GetOperation && operation <= RequestContainer::PostOperation) return operation;
    logError(__LINE__, "requestOperationToKolpMethod",
             "No eAAPIMethod defined for operation " + QString::number(operation));
    return -1;
}

QNetworkAccessManager::Operation DataConnection::requestOperationToHttpOperation(
    RequestContainer::DataRequestOperation operation) {
    switch (operation) {
        case RequestContainer::GetOperation:
            return QNetworkAccessManager::GetOperation;
        case RequestContainer::PutOperation:
            return QNetworkAccessManager::PutOperation;
        case RequestContainer::DeleteOperation:
            return QNetworkAccessManager::DeleteOperation;
        case RequestContainer::PostOperation:
            return QNetworkAccessManager::PostOperation;
    }
    logError(__LINE__, "requestOperationToHttpOperation",
             "No QNetworkAccessManager defined for operation " + QString::number(operation));
    return QNetworkAccessManager::UnknownOperation;
}
