/*
 * Supplies the Linux implementations behind the platform-neutral interfaces. The favourites,
 * desktop, file and OS information objects are built once, on first request, and shared by later
 * callers; mount drives, the CIFS controller, notifications and the extension registrar are handed
 * out as a unique_ptr that the caller owns. For those four a replaceable maker is tried first, and
 * the Linux class is built when no maker is set. The makers and the main tray icon live in
 * function-local statics, so a maker affects only the requests made after it was set.
 */
#include "UNIX_GUI/tray/PlatformFactory.h"

#include "UNIX_GUI/platforms/linux/CifsDriveLinux.h"
#include "UNIX_GUI/platforms/linux/DesktopControllerLinux.h"
#include "UNIX_GUI/platforms/linux/FavoritesControllerLinux.h"
#include "UNIX_GUI/platforms/linux/FsUtilsLinux.h"
#include "UNIX_GUI/platforms/linux/MountDriveLinux.h"
#include "UNIX_GUI/platforms/linux/OsInfoLinux.h"
#include "UNIX_GUI/platforms/linux/OsNotificationsLinux.h"
#include "UNIX_GUI/platforms/linux/ShellExtRegistrarLinux.h"
#include "UNIX_GUI/windows/WYXTrayIcon.h"

#include <QPointer>

#include <utility>

namespace {

// Held in a function so that the maker is constructed on first use, whatever the order in which
// globals elsewhere are initialised.
PlatformFactory::MountDriveMaker& mountDriveMaker() {
    static PlatformFactory::MountDriveMaker maker;
    return maker;
}

PlatformFactory::CifsControllerMaker& cifsControllerMaker() {
    static PlatformFactory::CifsControllerMaker maker;
    return maker;
}

PlatformFactory::OsNotificationsMaker& osNotificationsMaker() {
    static PlatformFactory::OsNotificationsMaker maker;
    return maker;
}

// A QPointer turns null when the icon is destroyed, so getMainTrayIcon() then returns null and not
// a dangling pointer.
QPointer<WYXTrayIcon>& mainTrayIcon() {
    static QPointer<WYXTrayIcon> icon;
    return icon;
}

PlatformFactory::ShellExtRegistrarMaker& shellExtRegistrarMaker() {
    static PlatformFactory::ShellExtRegistrarMaker maker;
    return maker;
}

}  // namespace

aapic::EventHandler& PlatformFactory::GetEventHandler() { return aapic::EventHandler::GetInstance(); }

FavoritesController* PlatformFactory::GetFavoritesController() {
    // Allocated once and not deleted here: callers share the pointer and must not free it.
    static FavoritesControllerLinux* instance = new FavoritesControllerLinux;
    return instance;
}

DesktopController* PlatformFactory::GetDesktopController() {
    static DesktopControllerLinux* instance = new DesktopControllerLinux;
    return instance;
}

FsUtils* PlatformFactory::GetFsUtils() {
    static FsUtilsLinux* instance = new FsUtilsLinux;
    return instance;
}

OsInfo* PlatformFactory::GetOsInfo() {
    static OsInfoLinux* instance = new OsInfoLinux;
    return instance;
}

// The owner reaches only a maker; the default MountDriveLinux is built without it.
std::unique_ptr<MountDriveController> PlatformFactory::GetMountDrive(MountOwner* owner) {
    if (mountDriveMaker()) return mountDriveMaker()(owner);
    return std::make_unique<MountDriveLinux>();
}

std::unique_ptr<CifsController> PlatformFactory::getCifsController() {
    if (cifsControllerMaker()) return cifsControllerMaker()();
    return std::make_unique<CifsDriveLinux>();
}

// Setting an empty maker brings the default back, because GetMountDrive() tests it on each call.
void PlatformFactory::setMountDriveMaker(MountDriveMaker maker) { mountDriveMaker() = std::move(maker); }

void PlatformFactory::setCifsControllerMaker(CifsControllerMaker maker) { cifsControllerMaker() = std::move(maker); }

std::unique_ptr<OsNotifications> PlatformFactory::GetOsNotifications(WYXTrayIcon* trayIcon) {
    if (osNotificationsMaker()) return osNotificationsMaker()(trayIcon);
    return std::make_unique<OsNotificationsLinux>(trayIcon);
}

void PlatformFactory::setOsNotificationsMaker(OsNotificationsMaker maker) { osNotificationsMaker() = std::move(maker); }

void PlatformFactory::setMainTrayIcon(WYXTrayIcon* trayIcon) { mainTrayIcon() = trayIcon; }

WYXTrayIcon* PlatformFactory::getMainTrayIcon() { return mainTrayIcon(); }

std::unique_ptr<IShellExtRegistrar> PlatformFactory::GetShellExtRegistrar() {
    if (shellExtRegistrarMaker()) return shellExtRegistrarMaker()();
    return std::make_unique<ShellExtRegistrarLinux>();
}

void PlatformFactory::setShellExtRegistrarMaker(ShellExtRegistrarMaker maker) {
    shellExtRegistrarMaker() = std::move(maker);
}
