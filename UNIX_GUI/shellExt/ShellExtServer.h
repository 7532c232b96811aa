#pragma once
// Stand-in for the file-manager extension's local server until that server
// is built: no extension client ever connects.
#include <QObject>

class ShellExtServer : public QObject {
    Q_OBJECT
public:
    // True while at least one extension client is connected.
    virtual bool isShellConnected() { return false; }
};
