/*
 * Listens on the loopback address and keeps a wrapper for each accepted connection in
 * m_connections until that wrapper reports its disconnect. A wrapper first has to announce itself
 * through identified; only then does it count as connected, become the last identified client and
 * receive messages. Outgoing text fans out from sendMessage to the identified wrappers, while
 * incoming lines are emitted by the wrappers themselves and do not pass through here.
 */
#include "UNIX_GUI/shellExt/ShellExtServer.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <algorithm>

ShellExtServer::ShellExtServer(QObject* parent)
    : QObject(parent), m_uuid(QUuid::createUuid().toString(QUuid::WithBraces)) {
    TRAY_LOG(LogPriorityTrace, "Start Tcp server connection");
    m_tcpServer = new QTcpServer(this);
    // Connected once here, so a stop and a new start never accept twice.
    connect(m_tcpServer, &QTcpServer::newConnection, this, &ShellExtServer::acceptConnection);
}

ShellExtServer::~ShellExtServer() = default;

void ShellExtServer::setPortDraw(PortDraw draw) { m_portDraw = std::move(draw); }

quint16 ShellExtServer::getPort() {
    if (m_portDraw) return m_portDraw();
    return static_cast<quint16>(QRandomGenerator::global()->bounded(1000, 65534));
}

void ShellExtServer::listen() {
    TRAY_LOG(LogPriorityTrace, "Start Tcp server listen");
    // Each round draws a fresh port, so one that is taken costs only an attempt. When all attempts
    // fail the caller gets no result: isListening stays false and serverPort gives 0.
    for (int attempt = 0; attempt < kListenAttempts; ++attempt)
        if (m_tcpServer->listen(QHostAddress::LocalHost, getPort())) return;
    TRAY_LOG(LogPriorityError, "Unable to start the server: " + m_tcpServer->errorString());
}

quint16 ShellExtServer::serverPort() const { return m_tcpServer->isListening() ? m_tcpServer->serverPort() : 0; }

bool ShellExtServer::isListening() const { return m_tcpServer->isListening(); }

void ShellExtServer::close() { m_tcpServer->close(); }

bool ShellExtServer::isShellConnected() {
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [](const std::unique_ptr<ShellExtSocket>& s) { return s->isIdentified(); });
}

ShellExtSocket* ShellExtServer::getConnectedClientSokcet() const { return m_lastIdentified.data(); }

void ShellExtServer::acceptConnection() {
    TRAY_LOG(LogPriorityTrace, "Accept new connection");
    // One newConnection signal can stand for several waiting clients, so the queue is emptied
    // until it returns null.
    while (QTcpSocket* tcpSocket = m_tcpServer->nextPendingConnection()) {
        auto socket = std::make_unique<ShellExtSocket>(tcpSocket, m_uuid);
        // Both signals are connected before control returns to the event loop, so neither an
        // identification nor a disconnect can be missed.
        connect(socket.get(), &ShellExtSocket::disconnected, this, &ShellExtServer::onClientDisconnected);
        connect(socket.get(), &ShellExtSocket::identified, this, &ShellExtServer::onClientIdentified);
        m_connections.push_back(std::move(socket));
    }
}

void ShellExtServer::onClientIdentified(ShellExtSocket* socket) {
    // Set before the signal, so that a slot of clientConnected can already fetch this connection.
    m_lastIdentified = socket;
    emit clientConnected();
}

void ShellExtServer::onClientDisconnected(ShellExtSocket* socket) {
    TRAY_LOG(LogPriorityTrace, "Remove connection");
    auto found = std::find_if(m_connections.begin(), m_connections.end(),
                              [socket](const std::unique_ptr<ShellExtSocket>& s) { return s.get() == socket; });
    // A socket no longer in the list is ignored, so a repeated notification cannot schedule a
    // second deletion.
    if (found == m_connections.end()) return;
    // The connection's own notification is still running.
    found->release()->deleteLater();
    // The entry is empty after release, so erasing it frees nothing; the deletion waits for the
    // event loop.
    m_connections.erase(found);
}

bool ShellExtServer::sendMessage(QString msg) {
    TRAY_LOG(LogPriorityTrace, "Send msg to shell: " + msg);
    bool allTook = true;
    // A failed send does not stop the loop. With one unidentified, one failing and one working
    // connection, the first is skipped, the third still gets the message and the result is false.
    for (const auto& socket : m_connections)
        if (socket->isIdentified() && !socket->sendMessage(msg)) allTook = false;
    return allTook;
}
