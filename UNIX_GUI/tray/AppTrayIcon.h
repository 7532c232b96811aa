#pragma once
// The per-user tray application; its windows come with a later part of the program, so for now
// the mode only says that it is not available.
#include "UNIX_GUI/tray/AppStandIn.h"

class AppTrayIcon : public AppStandIn {
    Q_OBJECT
public:
    AppTrayIcon(int& argc, char** argv) : AppStandIn(argc, argv, "Tray mode") {}
};
