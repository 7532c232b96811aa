#pragma once
// How a monitored child is asked to stop before it is killed.
class RSProcess;

class RSProcessStopper {
public:
    virtual ~RSProcessStopper() = default;
    // Seconds to wait after the graceful stop before killing.
    virtual int getStopTimeout() = 0;
    // true when the process could not be signalled.
    virtual bool do_stop(RSProcess* process) = 0;
};
