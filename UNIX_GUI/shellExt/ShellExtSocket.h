#pragma once
// One file-manager extension connection: LF-framed lines in, CR LF-framed
// messages out. The first line must be the server identifier followed by
// LF; until it came the connection is "unidentified": none of its lines
// reach the dispatcher and nothing is sent to it. A connection that stays
// silent for kIdentificationTimeoutMs, sends a wrong identifier or a first
// line longer than an identifier is closed.
//
// GUI thread. Owns the TCP connection it is given (frees it with itself).
// The identification line is a shared secret and is never logged.
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;

class ShellExtSocket : public QObject {
    Q_OBJECT
public:
    static constexpr int kIdentificationTimeoutMs = 10000;

    ShellExtSocket(QTcpSocket* tcpSocket, QString uuid);
    ~ShellExtSocket() override;
    ShellExtSocket(const ShellExtSocket&) = delete;
    ShellExtSocket& operator=(const ShellExtSocket&) = delete;

    bool isSocketReady() const;
    bool isIdentified() const { return m_identified; }

public slots:
    bool sendMessage(QString msg);
    void readyReadSlot();
    void onTcpSocketdisconnected();

signals:
    void recvMessageSignal(QString msg);
    void disconnected(ShellExtSocket* socket);
    // The right identification line arrived; lines behind it follow at once.
    void identified(ShellExtSocket* socket);

private:
    // UTF-8 up to the line's end or its first NUL.
    static QString decodeLine(const QByteArray& line);
    void refuse();

    QTcpSocket* m_tcpSocket;
    bool m_firstLinePending = true;
    bool m_identified = false;
    QString m_uuid;
    QTimer m_identificationTimer;
};
