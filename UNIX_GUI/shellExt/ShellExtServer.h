#pragma once
// The loopback TCP server the file-manager extension connects to. The
// identifier is a new braced UUID per run; the port is drawn at random in
// 1000–65533 and drawn again after a refused bind, at most kListenAttempts
// times. Messages go only to identified connections, and clientConnected()
// fires when a connection has identified itself (getConnectedClientSokcet()
// is then that connection).
//
// GUI thread. Owns its connections; a connection that goes away is freed
// once its notification has returned. isShellConnected and getServer-side
// calls are virtual so that tests of the frame can record them.
#include "UNIX_GUI/shellExt/ShellExtSocket.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QTcpServer;

class ShellExtServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kListenAttempts = 100;
    using PortDraw = std::function<quint16()>;

    explicit ShellExtServer(QObject* parent = nullptr);
    ~ShellExtServer() override;
    ShellExtServer(const ShellExtServer&) = delete;
    ShellExtServer& operator=(const ShellExtServer&) = delete;

    void listen();
    // A candidate port for listen().
    quint16 getPort();
    quint16 serverPort() const;
    bool isListening() const;
    // Stops listening; connections already accepted stay open.
    void close();
    QString getUuid() const { return m_uuid; }
    // True while an identified connection is open.
    virtual bool isShellConnected();
    // The connection that identified itself last and is still open; null
    // when there is none.
    ShellExtSocket* getConnectedClientSokcet() const;
    // Sends to every identified connection; true when each took it (also
    // when there is none).
    bool sendMessage(QString msg);

    // Tests replace the random draw of ports; an empty draw restores it.
    void setPortDraw(PortDraw draw);

public slots:
    void acceptConnection();
    void onClientDisconnected(ShellExtSocket* socket);

signals:
    void clientConnected();

private slots:
    void onClientIdentified(ShellExtSocket* socket);

private:
    QString m_uuid;
    QTcpServer* m_tcpServer;  // a child of this object
    std::vector<std::unique_ptr<ShellExtSocket>> m_connections;
    QPointer<ShellExtSocket> m_lastIdentified;
    PortDraw m_portDraw;
};
