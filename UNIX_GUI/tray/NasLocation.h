#pragma once
// The share of the NAS server the device belongs to, opened by the
// desktop's smb handler. GUI thread; borrows the state model.
#include "UNIX_GUI/tray/ServerLocation.h"

class serviceControler;

class NasLocation : public ServerLocation {
public:
    explicit NasLocation(serviceControler* controller) : m_controller(controller) {}
    void open() override;
    QString getPath() override;
    bool isAvailable() override;

private:
    serviceControler* m_controller;
};
