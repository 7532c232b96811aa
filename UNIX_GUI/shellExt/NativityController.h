#pragma once
// Brings the file-manager integration up: registers the extension through
// the platform's registrar, starts the server on 127.0.0.1 and writes the
// port file "~/.zovraShell/port" ("<port>,<identifier>\n"; folder 0700,
// file 0600, replaced by a rename). Every connection that identifies itself
// gives one nativityLoadedSignal(), inside the server's own handling.
//
// GUI thread. Owns the server and the registrar. start() and getServer()
// are virtual so that tests of the frame can record them.
#include "UNIX_GUI/shellExt/IShellExtRegistrar.h"
#include "UNIX_GUI/shellExt/ShellExtServer.h"

#include <QObject>
#include <QString>

#include <memory>

class NativityController : public QObject {
    Q_OBJECT
public:
    static const QString USER_HOME_RELATIVE_LIFERAY_PATH;
    static const QString USER_LIFERAY_RELATIVE_PORT_PATH;

    NativityController();
    ~NativityController() override;

    // Does its work on the first call and nothing later, until stop().
    virtual void start();
    void stop();
    virtual ShellExtServer* getServer() { return &m_server; }
    // Writes the port file; failures are logged.
    static void writeServerPortToFile(int port, QString uuid);

public slots:
    void loaded();

signals:
    void nativityLoadedSignal();
    void nativityUnloadedSignal();

private:
    // The extension program's name: the tray's bundle name, "Extension.app" added.
    static QString extensionAppName();
    void registerShellExtension();

    bool m_started = false;
    bool m_loadedConnected = false;
    ShellExtServer m_server;
    std::unique_ptr<IShellExtRegistrar> m_registrar;
    QString m_extensionAppName;
};
