#pragma once
// The tray's door to the platform's services: each interface's platform
// class. The singletons are made on first use and kept to the end of the
// process; the mount and share controllers and the file-manager extension
// registrar are new on every call and belong to the caller. GUI thread, but
// for the fixed answers of GetFsUtils and GetEventHandler, which any thread
// may read once the GUI thread has made them.
//
// The event handler is the client library's: one agent channel for every
// user, so no user channel is named and the presence announcement never
// starts.
#include "UNIX_GUI/shellExt/IShellExtRegistrar.h"
#include "UNIX_GUI/tray/CifsController.h"
#include "UNIX_GUI/tray/DesktopController.h"
#include "UNIX_GUI/tray/FavoritesController.h"
#include "UNIX_GUI/tray/FsUtils.h"
#include "UNIX_GUI/tray/MountDriveController.h"
#include "UNIX_GUI/tray/MountOwner.h"
#include "UNIX_GUI/tray/OsInfo.h"
#include "UNIX_GUI/tray/OsNotifications.h"
#include "cli/EventHandler.h"

#include <functional>
#include <memory>

class WYXTrayIcon;

class PlatformFactory {
public:
    static aapic::EventHandler& GetEventHandler();
    static FavoritesController* GetFavoritesController();
    static DesktopController* GetDesktopController();
    static FsUtils* GetFsUtils();
    static OsInfo* GetOsInfo();
    // The owner is told of completed mounts where the platform mounts.
    static std::unique_ptr<MountDriveController> GetMountDrive(MountOwner* owner);
    static std::unique_ptr<CifsController> getCifsController();
    // A notifier for one notification manager, showing on that tray icon
    // (null for managers without one).
    static std::unique_ptr<OsNotifications> GetOsNotifications(WYXTrayIcon* trayIcon);
    // The tray mode's icon, where notifiers without an icon of their own
    // show their balloons; the icon registers itself while it lives.
    static void setMainTrayIcon(WYXTrayIcon* trayIcon);
    static WYXTrayIcon* getMainTrayIcon();
    static std::unique_ptr<IShellExtRegistrar> GetShellExtRegistrar();

    // Tests hand out controllers of their own; an empty maker restores the
    // platform's.
    using MountDriveMaker = std::function<std::unique_ptr<MountDriveController>(MountOwner*)>;
    using CifsControllerMaker = std::function<std::unique_ptr<CifsController>()>;
    static void setMountDriveMaker(MountDriveMaker maker);
    static void setCifsControllerMaker(CifsControllerMaker maker);
    using OsNotificationsMaker = std::function<std::unique_ptr<OsNotifications>(WYXTrayIcon*)>;
    static void setOsNotificationsMaker(OsNotificationsMaker maker);
    using ShellExtRegistrarMaker = std::function<std::unique_ptr<IShellExtRegistrar>()>;
    static void setShellExtRegistrarMaker(ShellExtRegistrarMaker maker);
};
