#pragma once
// The tray's door to the platform's services. On Linux the event handler is
// the client library's: one agent channel for every user, so no user
// channel is named and the presence announcement never starts.
#include "cli/EventHandler.h"

class PlatformFactory {
public:
    // The process's handler, made on first use and kept to the end.
    static aapic::EventHandler& GetEventHandler();
};
