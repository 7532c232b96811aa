/*
 * Binds the sampler to the run's two streams and resets both rate counters before the dispatcher
 * can call it as an idle handler.
 */
#include "libcloudBackup/backupSets/BackupSpeedHandler.h"

#include "libagent/ServiceDispatcher.h"

void BackupSpeedHandler::start(InputStream* in, OutputStream* out) {
    bind(in, out);
    mIn.initialize();
    mOut.initialize();
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

void BackupSpeedHandler::stop() {
    SpeedHandler::stop();
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
}
