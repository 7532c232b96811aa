#pragma once
// No cloud share is mounted on this platform.
#include "UNIX_GUI/tray/MountDriveController.h"

class MountDriveLinux : public MountDriveController {
public:
    void enableMount(const QString&, const QString&, const QString&) override {}
    void disableMount() override {}
    bool isMounted() override { return false; }
    bool getMountDrive(QString&) override { return false; }
};
