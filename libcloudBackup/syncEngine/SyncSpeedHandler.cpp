/*
 * Registers each new sampler as an idle handler with the dispatcher.
 */
#include "libcloudBackup/syncEngine/SyncSpeedHandler.h"

#include "libagent/ServiceDispatcher.h"

SyncSpeedHandler::SyncSpeedHandler() { ServiceDispatcher::instance()->registerIdleHandler(this); }
