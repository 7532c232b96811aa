/*
 * Translates between lines of JSON and the handlers' maps. An incoming line is first scanned for
 * repeated keys, then parsed, and its "command" selects the handler; outgoing maps are written as
 * compact JSON and passed to the controller's server. The controller's loaded and unloaded signals
 * drive init() and unload(), which attach and detach the client socket and keep the flag that
 * other modules check before they send.
 */
#include "UNIX_GUI/shellExt/MessageManager.h"

#include "UNIX_GUI/shellExt/MessageHandler.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/tray/GuiLogger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <vector>

namespace {

// Whether an object of the first JSON value of text names a key twice. Qt's
// parser keeps the memory of a container value that a repeated key
// replaces, so such a line is never handed to it: a client could otherwise
// grow the tray line by line.
bool repeatsAKey(const QByteArray& text) {
    // One entry per open object or array. Each has its own key set, so {"a":{"a":1}} is no repeat.
    // keyNext tells a key from a string value: in {"a":"a"} the second string comes while it is
    // false and is skipped. In {"a":1,"a":2} the comma sets it again, so the second "a" is looked
    // up and found.
    struct Level {
        bool object;
        bool keyNext;
        QSet<QString> keys;
    };
    std::vector<Level> levels;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const int start = i;
            // A backslash skips the character after it, so an escaped quote does not end the
            // string. Brackets and commas inside strings are stepped over here too and never reach
            // the branches below.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            if (levels.empty() || !levels.back().object || !levels.back().keyNext) continue;
            Level& level = levels.back();
            level.keyNext = false;
            const QByteArray quoted = text.mid(start, i + 1 - start);
            // Escapes are read as the parser reads them: "\u0061" is "a".
            const QString key = quoted.contains('\\')
                                    ? QJsonDocument::fromJson("[" + quoted + "]").array().at(0).toString()
                                    : QString::fromUtf8(quoted.mid(1, quoted.size() - 2));
            if (level.keys.contains(key)) return true;
            level.keys.insert(key);
        } else if (c == '{' || c == '[') {
            // Only an object expects a key first; strings in an array are values and are not
            // collected.
            levels.push_back({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (levels.empty()) return false;
            levels.pop_back();
            // The first value ends here; what follows is never parsed.
            if (levels.empty()) return false;
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().keyNext = true;
        }
    }
    return false;
}

}  // namespace

MessageManager::MessageManager(NativityController* controller) : m_controller(controller) {
    connect(m_controller, &NativityController::nativityLoadedSignal, this, &MessageManager::init);
    connect(m_controller, &NativityController::nativityUnloadedSignal, this, &MessageManager::unload);
}

// A line with a repeated key gives the same empty map as a line that is not an object, so the
// caller finds no command in it.
QVariantMap MessageManager::readMessage(const QString& line) {
    const QByteArray text = line.toUtf8();
    if (repeatsAKey(text)) return QVariantMap();
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // The protocol reads the first value of a line and ignores what follows.
    if (error.error == QJsonParseError::GarbageAtEnd) document = QJsonDocument::fromJson(text.left(error.offset));
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

// Compact output holds no line breaks, and JSON writes those within strings as escapes, so one
// message stays one line.
QString MessageManager::writeMessage(const QVariantMap& message) {
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact));
}

void MessageManager::init() {
    // Set before the signal below, so that its slots find isInitiated() true.
    m_initiated = true;
    // init() runs for each connection that identifies itself and may meet a socket it already
    // knows; the unique connection keeps a line from being handled twice.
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
    // value() gives null for a command that was not registered, so an unknown or empty command is
    // logged and dropped.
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

// Turns the boolean into the 0 or -1 that callers such as IconOverlay::repaintAllIcons() compare
// with.
int MessageManager::sendCommandRequest(QVariantMap& jsonSend) { return sendCallbackResponse(writeMessage(jsonSend)) ? 0 : -1; }

void MessageManager::registerHandler(QString command, MessageHandler* handler) { m_handlers.insert(command, handler); }
