/*
 * Each run() works out where the shortcut should point and compares that with the cached
 * "drivepath", so the desktop and sidebar are touched only on a change. "drivelink" holds the name
 * by which a placed shortcut is found again for an update or a removal. States other than
 * connected and disconnected leave everything as it is.
 */
#include "UNIX_GUI/mainthreadtasks/LinksConroller.h"

#include "UNIX_GUI/tray/CloudLocation.h"
#include "UNIX_GUI/tray/NasLocation.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/WYXMenu.h"

LinksConroller::LinksConroller(serviceControler* controller, SettingsCache* cache, WYXMenu* menu,
                               CloudLocation* cloud, NasLocation* nas)
    : m_controller(controller), m_cache(cache), m_menu(menu), m_cloud(cloud), m_nas(nas) {
    // Only the path is forgotten. The first pass that finds a folder then takes the add branch,
    // and the kept name still lets remove() find an older shortcut.
    m_cache->setValue("drivepath", QString());
}

bool LinksConroller::run() {
    const serviceControler::WYXStat state = m_controller->currentState;
    if (state != serviceControler::wyxStatConnected && state != serviceControler::wyxStatDisconnected) return true;

    const bool cloudAvailable = m_cloud->isAvailable();
    const bool nasAvailable = m_nas->isAvailable();
    m_menu->setNasDriveVisible(nasAvailable);
    m_menu->setCumuloVisible(cloudAvailable);

    // Refreshed only while connected; after a disconnect the last value stands. Off a portal the
    // entry is removed, so the read below falls back to true and the NAS shortcut is not blocked.
    if (state == serviceControler::wyxStatConnected) {
        if (m_controller->getParam("serverType", false) != QLatin1String("portal"))
            m_cache->remove("cloudSyncEnabled");
        else
            m_cache->setValue("cloudSyncEnabled",
                              m_controller->cloudSyncStatus->m_cloudFolderService && m_cloud->isAvailable());
    }
    if (!m_cache->value("cloudSyncEnabled", true).toBool()) {
        remove(true);
        return true;
    }
    if (!m_controller->shouldShowCloudShortcuts()) return true;

    QString path;
    QString name;
    // The cloud folder wins when both places are available; with neither, the path stays empty.
    if (cloudAvailable) {
        path = m_cloud->getPath();
        name = tr("IDS_CUMULO");
    } else if (nasAvailable) {
        path = m_nas->getPath();
        name = tr("IDS_FILES_ON") + " " + m_controller->getParam("loginDevName", false);
    }
    const QString drivePath = m_cache->value("drivepath", QString()).toString();
    const QString driveLink = m_cache->value("drivelink", QString()).toString();
    // Also ends the pass when nothing is available and nothing was placed, as both paths are then
    // empty.
    if (path == drivePath) return true;
    if (path.isEmpty()) {
        remove(true);
        return true;
    }
    // When the folder moves from "/a" to "/b", the old shortcut is looked up by its cached name
    // and replaced.
    if (!drivePath.isEmpty()) {
        PlatformFactory::GetDesktopController()->UpdateDesktop(path, driveLink, name);
        PlatformFactory::GetFavoritesController()->UpdateFavorites(path, driveLink, name);
    } else {
        // The two removed-by-user settings hold back an add, each for its own place; the update
        // branch above does not consult them.
        if (!m_cache->value("desktoplinkremovedbyuser", false).toBool())
            PlatformFactory::GetDesktopController()->AddToDesktop(path, name);
        if (!m_cache->value("favoriteslinkremovedbyuser", false).toBool())
            PlatformFactory::GetFavoritesController()->AddToFavorites(path, name);
    }
    m_cache->setValue("drivepath", path);
    m_cache->setValue("drivelink", name);
    return true;
}

void LinksConroller::remove(bool) {
    const QString driveLink = m_cache->value("drivelink", QString()).toString();
    // Without a name there is nothing to look up, and the removed-by-user settings keep their
    // values.
    if (driveLink.isEmpty()) return;
    m_cache->setValue("drivepath", QString());
    m_cache->setValue("drivelink", QString());
    PlatformFactory::GetDesktopController()->RemoveFromDesktop(driveLink);
    PlatformFactory::GetFavoritesController()->RemoveFromFavorites(driveLink);
    // A full removal starts afresh, so the next add places both shortcuts again.
    m_cache->setValue("desktoplinkremovedbyuser", false);
    m_cache->setValue("favoriteslinkremovedbyuser", false);
}
