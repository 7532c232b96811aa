/*
 * Takes the sync folder's path from the state model, where a set open-folder path goes before the
 * configured one, and opens it with the desktop's handler.
 */
#include "UNIX_GUI/tray/CloudLocation.h"

#include "UNIX_GUI/tray/serviceControler.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

void CloudLocation::open() { QDesktopServices::openUrl(QUrl::fromLocalFile(getPath())); }

QString CloudLocation::getPath() {
    if (!m_controller->cloudSyncOpenFolderPath.isEmpty()) return m_controller->cloudSyncOpenFolderPath;
    return m_controller->getParam("CloudSyncPath", false);
}

bool CloudLocation::isOnDisk() {
    const QString path = getPath();
    return !path.isEmpty() && QFileInfo(path).isDir();
}

bool CloudLocation::isAvailable() {
    if (!m_controller->cloudSyncStatus->m_enabled) return false;
    const QString path = getPath();
    // Sync switched on without a folder chosen has nothing to open.
    if (path.isEmpty()) return false;
    // The disk is checked only for a path that differs from the last one found available, so a
    // folder removed later still passes here.
    if (path != m_lastAvailablePath && !QFileInfo(path).isDir()) return false;
    m_lastAvailablePath = path;
    return true;
}
