#pragma once
// One context-menu action of the file manager; its windows come with a later part of the program, so for now
// the mode only says that it is not available.
#include "UNIX_GUI/tray/AppStandIn.h"

class AppCommand : public AppStandIn {
    Q_OBJECT
public:
    AppCommand(int& argc, char** argv) : AppStandIn(argc, argv, "Shell command mode") {}
};
