#pragma once
// The cloud backup module's sampler: runs only between start and stop of a
// backup, starting each run with empty rates; the last run's figures stay
// readable afterwards. start and stop belong to the run's owner, on any
// thread (registration with the main loop is thread-safe).
#include "libcloudBackup/runProgress/SpeedHandler.h"

class BackupSpeedHandler : public SpeedHandler {
public:
    void start(InputStream* in, OutputStream* out) override;
    void stop() override;
};
