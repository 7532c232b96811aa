#pragma once
// Stops a child by sending it one signal (the monitor's default: SIGTERM,
// then 5 seconds before the kill).
#include "libagent/RSProcessStopper.h"

class RSSigProcessStopper : public RSProcessStopper {
public:
    RSSigProcessStopper(int signal, int stopTimeout) : mSignal(signal), mStopTimeout(stopTimeout) {}

    int getStopTimeout() override { return mStopTimeout; }
    bool do_stop(RSProcess* process) override;

    int mSignal;
    int mStopTimeout;
};
