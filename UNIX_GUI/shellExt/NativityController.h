#pragma once
// Stand-in for the file-manager extension's controller until it is built:
// start() has nothing to register yet.
#include "UNIX_GUI/shellExt/ShellExtServer.h"

#include <QObject>

class NativityController : public QObject {
    Q_OBJECT
public:
    // Does its work on the first call and nothing later.
    virtual void start() {}
    virtual ShellExtServer* getServer() { return &m_server; }

private:
    ShellExtServer m_server;
};
