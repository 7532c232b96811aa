#pragma once
// The browser extension's native-messaging host; its windows come with a later part of the program, so for now
// the mode only says that it is not available.
#include "UNIX_GUI/tray/AppStandIn.h"

class AppBrowswerExtension : public AppStandIn {
    Q_OBJECT
public:
    AppBrowswerExtension(int& argc, char** argv) : AppStandIn(argc, argv, "Browser extension mode") {}
    // Whether an argument after the program name is exactly the served
    // extension's origin.
    static bool isExtensionMode(int& argc, char** argv);
    static const char* const kExtensionOrigin;
};
