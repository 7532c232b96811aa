#pragma once
// Cloud sync's sampler: samples from construction to destruction; samples
// are 0 while no streams are bound. Built and destroyed on the main thread.
#include "libcloudBackup/runProgress/SpeedHandler.h"

class SyncSpeedHandler : public SpeedHandler {
public:
    SyncSpeedHandler();
};
