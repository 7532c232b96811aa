#pragma once
// What the desktop tests ask the X server directly, to wait for its state
// rather than for time to pass.
#include <string>

// Whether a client can connect to the display.
bool displayAnswers(const std::string& display);
// Whether a system tray manages the display's first screen (someone owns
// its "_NET_SYSTEM_TRAY_S0" selection): a tray icon shown before that finds
// no tray.
bool hasSystemTrayManager(const std::string& display);
