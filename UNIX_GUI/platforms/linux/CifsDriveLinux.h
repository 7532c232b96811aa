#pragma once
// No network-share connection is kept on this platform.
#include "UNIX_GUI/tray/CifsController.h"

class CifsDriveLinux : public CifsController {
public:
    void deleteConn(const QString&) override {}
    int addConnection(const QString&, const QString&, const QString&, const QString&) override { return 0; }
    bool needCifsConn() override { return false; }
};
