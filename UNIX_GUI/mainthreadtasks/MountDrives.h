#pragma once
// Keeps the cloud file share mounted while the agent asks for it, through
// the platform's mount controller (owned), and announces completed mounts.
// GUI thread; borrows the state model and the settings cache.
#include "UNIX_GUI/tray/MainThreadTask.h"
#include "UNIX_GUI/tray/MountDriveController.h"
#include "UNIX_GUI/tray/MountOwner.h"

#include <QObject>

#include <memory>

class serviceControler;
class SettingsCache;

class MountDrives : public QObject, public MountOwner, public MainThreadTask {
    Q_OBJECT
public:
    MountDrives(serviceControler* controller, SettingsCache* cache);
    ~MountDrives() override;
    bool run() override;
    void mounted() override;
    bool isMounted();
    bool getMountDrive(QString& path);

signals:
    void mountedSignal();

private:
    serviceControler* m_controller;
    SettingsCache* m_cache;
    std::unique_ptr<MountDriveController> m_mountController;
};
