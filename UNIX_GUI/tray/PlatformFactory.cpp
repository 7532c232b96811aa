/*
 * Forwards to the client library's own instance and keeps no state.
 */
#include "UNIX_GUI/tray/PlatformFactory.h"

aapic::EventHandler& PlatformFactory::GetEventHandler() { return aapic::EventHandler::GetInstance(); }
