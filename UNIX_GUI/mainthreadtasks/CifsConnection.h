#pragma once
// Keeps a network-share connection to the NAS server open through the
// platform's share controller (owned), trying again no sooner than 60 s
// after a failure (on the process's calendar clock). GUI thread; borrows
// the state model.
#include "UNIX_GUI/tray/CifsController.h"
#include "UNIX_GUI/tray/MainThreadTask.h"

#include <QDateTime>

#include <memory>

class serviceControler;

class CifsConnection : public MainThreadTask {
public:
    explicit CifsConnection(serviceControler* controller);
    ~CifsConnection() override;
    bool run() override;

private:
    std::unique_ptr<CifsController> m_cifsController;
    serviceControler* m_controller;
    bool m_connected = false;
    QDateTime m_lastFailure;
};
