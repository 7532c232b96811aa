// Xlib's macros (None, Bool, Status) stay out of the Qt and GoogleTest code.
#include "tests/UNIX_GUI/XServerQueries.h"

#include <X11/Xlib.h>

bool displayAnswers(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    XCloseDisplay(connection);
    return true;
}

bool hasSystemTrayManager(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    const Window owner = XGetSelectionOwner(connection, XInternAtom(connection, "_NET_SYSTEM_TRAY_S0", False));
    XCloseDisplay(connection);
    return owner != None;
}
