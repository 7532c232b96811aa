#pragma once
// Keeps one shortcut to the user's server files (desktop link and sidebar
// favourite) while a signed-in tray runs: to the Cumulo folder on a portal
// with cloud sync, else to the NAS share; shows the tray menu's two folder
// actions when their places are available. The shortcut's path and name
// are kept in the settings cache ("drivepath", "drivelink"), so a shortcut
// left by an earlier run is found again. GUI thread; borrows everything.
#include "UNIX_GUI/tray/MainThreadTask.h"

#include <QObject>

class serviceControler;
class SettingsCache;
class WYXMenu;
class CloudLocation;
class NasLocation;

class LinksConroller : public QObject, public MainThreadTask {
    Q_OBJECT
public:
    LinksConroller(serviceControler* controller, SettingsCache* cache, WYXMenu* menu, CloudLocation* cloud,
                   NasLocation* nas);
    bool run() override;
    // Removes the current shortcut (sign-out, program end).
    void remove(bool);

private:
    serviceControler* m_controller;
    SettingsCache* m_cache;
    WYXMenu* m_menu;
    CloudLocation* m_cloud;
    NasLocation* m_nas;
};
