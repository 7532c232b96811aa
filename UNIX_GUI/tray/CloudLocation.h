#pragma once
// The local Cumulo folder kept in sync with a portal. Once a path has been
// found available it stays available while sync is on and the path stays
// the same. GUI thread; borrows the state model.
#include "UNIX_GUI/tray/ServerLocation.h"

class serviceControler;

class CloudLocation : public ServerLocation {
public:
    explicit CloudLocation(serviceControler* controller) : m_controller(controller) {}
    void open() override;
    QString getPath() override;
    bool isAvailable() override;
    // Whether the folder is on this computer now, whatever was found before:
    // what opening it would show.
    bool isOnDisk();

private:
    serviceControler* m_controller;
    QString m_lastAvailablePath;
};
