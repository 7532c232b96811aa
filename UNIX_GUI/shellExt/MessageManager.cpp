#include "UNIX_GUI/shellExt/MessageManager.h"

#include "UNIX_GUI/shellExt/MessageHandler.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/tray/GuiLogger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

MessageManager::MessageManager(NativityController* controller) : m_controller(controller) {
    connect(m_controller, &NativityController::nativityLoadedSignal, this, &MessageManager::init);
    connect(m_controller, &NativityController::nativityUnloadedSignal, this, &MessageManager::unload);
}

QVariantMap MessageManager::readMessage(const QString& line) {
    const QByteArray text = line.toUtf8();
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // The protocol reads the first value of a line and ignores what follows.
    if (error.error == QJsonParseError::GarbageAtEnd) document = QJsonDocument::fromJson(text.left(error.offset));
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

QString MessageManager::writeMessage(const QVariantMap& message) {
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact));
}

void MessageManager::init() {
    m_initiated = true;
    if (ShellExtSocket* socket = m_controller->getServer()->getConnectedClientSokcet())
        connect(socket, &ShellExtSocket::recvMessageSignal, this, &MessageManager::recvCallbackRequest,
                Qt::UniqueConnection);
    emit messageManagerInitiatedSignal();
}

void MessageManager::unload() {
    ShellExtServer* server = m_controller->getServer();
    server->close();
    if (ShellExtSocket* socket = server->getConnectedClientSokcet())
        disconnect(socket, &ShellExtSocket::recvMessageSignal, this, &MessageManager::recvCallbackRequest);
    m_initiated = false;
}

void MessageManager::recvCallbackRequest(QString msg) {
    const QVariantMap message = readMessage(msg);
    const QString command = message.value(QStringLiteral("command")).toString();
    if (command.isEmpty()) TRAY_LOG(LogPriorityError, "No command found for message " + msg);
    if (!m_handlers.contains(command)) TRAY_LOG(LogPriorityError, "no handler for command " + command);
    if (MessageHandler* handler = m_handlers.value(command))
        handler->handleMessage(message);
    else
        TRAY_LOG(LogPriorityError, "null handler for command " + command);
}

bool MessageManager::sendCallbackResponse(QVariantMap& jsonSend) {
    const QString text = writeMessage(jsonSend);
    if (jsonSend.value(QStringLiteral("command")).toString() == QLatin1String("menuItems"))
        TRAY_LOG(LogPriorityDebug, text);
    return sendCallbackResponse(text);
}

bool MessageManager::sendCallbackResponse(QString jsonSend) {
    if (m_controller->getServer()->sendMessage(jsonSend)) return true;
    TRAY_LOG(LogPriorityError, "failed to send message" + jsonSend);
    return false;
}

int MessageManager::sendCommandRequest(QVariantMap& jsonSend) { return sendCallbackResponse(writeMessage(jsonSend)) ? 0 : -1; }

void MessageManager::registerHandler(QString command, MessageHandler* handler) { m_handlers.insert(command, handler); }
