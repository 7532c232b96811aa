/*
 * Turns the byte stream of one TCP connection into lines and holds them back until the peer has
 * identified itself. The constructor starts a timer; readyReadSlot compares the first line with
 * m_uuid and either marks the connection identified or calls refuse, as the timer does on expiry.
 * Later lines go out through recvMessageSignal. However the connection ends, the TCP socket's
 * disconnect is passed on as disconnected(this), which lets the owner drop the object.
 */
#include "UNIX_GUI/shellExt/ShellExtSocket.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QTcpSocket>

ShellExtSocket::ShellExtSocket(QTcpSocket* tcpSocket, QString uuid) : m_tcpSocket(tcpSocket), m_uuid(std::move(uuid)) {
    TRAY_LOG(LogPriorityTrace, "Start new tcp socket connection");
    // Moves the socket from its former parent to this object, so that both are freed together.
    m_tcpSocket->setParent(this);
    connect(m_tcpSocket, &QTcpSocket::readyRead, this, &ShellExtSocket::readyReadSlot);
    connect(m_tcpSocket, &QTcpSocket::disconnected, this, &ShellExtSocket::onTcpSocketdisconnected);
    m_identificationTimer.setSingleShot(true);
    connect(&m_identificationTimer, &QTimer::timeout, this, &ShellExtSocket::refuse);
    m_identificationTimer.start(kIdentificationTimeoutMs);
}

ShellExtSocket::~ShellExtSocket() {
    // The socket's own notifications must not reach a half-destroyed object.
    m_tcpSocket->disconnect(this);
}

bool ShellExtSocket::isSocketReady() const { return m_tcpSocket->isValid(); }

// The line end is kept when there is no NUL: "abc\n" stays "abc\n", while "abc\0\n" gives "abc".
// The identification step therefore strips the LF itself; a CR before it would remain and make the
// comparison fail.
QString ShellExtSocket::decodeLine(const QByteArray& line) {
    const int nul = line.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? line : line.left(nul));
}

void ShellExtSocket::refuse() {
    m_firstLinePending = false;
    m_identificationTimer.stop();
    // Leaves the connected state, so readyReadSlot stops and lines still buffered are not taken
    // for messages.
    m_tcpSocket->disconnectFromHost();
}

void ShellExtSocket::readyReadSlot() {
    // The state is checked again for each line, because a slot run by one of the signals below may
    // have closed the connection.
    while (m_tcpSocket->state() == QAbstractSocket::ConnectedState) {
        // A braced UUID has 38 characters, so up to 40 bytes may wait for their line end; the 41st
        // gets the connection refused. This keeps an unidentified peer from filling the buffer
        // without end.
        if (!m_tcpSocket->canReadLine()) {
            // An identification line is one identifier long; more without a
            // line end is not an extension.
            if (m_firstLinePending && m_tcpSocket->bytesAvailable() > m_uuid.size() + 2) refuse();
            return;
        }
        const QByteArray line = m_tcpSocket->readLine();
        if (m_firstLinePending) {
            m_firstLinePending = false;
            m_identificationTimer.stop();
            QString id = decodeLine(line);
            id.remove(QLatin1Char('\n'));
            if (id != m_uuid) {
                TRAY_LOG(LogPriorityTrace, "Wrong identification line, closing the connection");
                refuse();
                return;
            }
            TRAY_LOG(LogPriorityTrace, "Connection identified");
            // Set before the signal, so that a slot answering at once finds isIdentified true and
            // its message is sent.
            m_identified = true;
            emit identified(this);
            continue;
        }
        const QString msg = decodeLine(line);
        TRAY_LOG(LogPriorityTrace, "msg from shell:" + msg);
        emit recvMessageSignal(msg);
    }
}

bool ShellExtSocket::sendMessage(QString msg) {
    TRAY_LOG(LogPriorityTrace, "send msg to shell: " + msg);
    // write only queues the bytes: true means they were accepted, not that the peer has read them.
    // The count includes the two bytes of the line end.
    const qint64 written = m_tcpSocket->write(msg.toUtf8() + "\r\n");
    if (written == -1) {
        TRAY_LOG(LogPriorityTrace, "Couldn't write message" + msg);
        return false;
    }
    TRAY_LOG(LogPriorityTrace, QString::number(written) + " written to server");
    return true;
}

void ShellExtSocket::onTcpSocketdisconnected() {
    TRAY_LOG(LogPriorityTrace, "Disconnect tcp socket");
    m_identificationTimer.stop();
    emit disconnected(this);
}
