/*
 * Keeps no mount state of its own: each run() asks the mount controller whether the share is
 * mounted and calls it to bring that in line with the agent's parameters.
 */
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"

#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/serviceControler.h"

MountDrives::MountDrives(serviceControler* controller, SettingsCache* cache)
    : m_controller(controller), m_cache(cache), m_mountController(PlatformFactory::GetMountDrive(this)) {}

MountDrives::~MountDrives() = default;

bool MountDrives::run() {
    // Tested first, so the sharing parameter is not read when no cloud mount should be made.
    if (!m_controller->shouldPerformCloudMount()) {
        m_mountController->disableMount();
        return true;
    }
    const bool wanted = m_controller->getParam("CloudFileSharing", false) == QLatin1String("OK") &&
                        m_controller->currentState != serviceControler::wyxStatServiceNotReady;
    if (!wanted) {
        // Called on each unwanted pass, mounted or not, so the controller must accept repeated
        // calls.
        m_mountController->disableMount();
    } else if (!m_mountController->isMounted()) {
        // Repeated on each pass until isMounted() turns true, so a controller that mounts in the
        // background must cope with a second request.
        m_mountController->enableMount(m_controller->getParam("loginDevName", false),
                                       m_controller->getParam("CloudMountUsername", false),
                                       m_controller->getParam("CloudMountPassword", false));
    }
    return true;
}

void MountDrives::mounted() { emit mountedSignal(); }

bool MountDrives::isMounted() { return m_mountController->isMounted(); }

bool MountDrives::getMountDrive(QString& path) { return m_mountController->getMountDrive(path); }
