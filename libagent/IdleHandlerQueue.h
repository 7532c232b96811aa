#pragma once
// The idle handlers of the main loop. Registering restarts a handler's
// interval; runIdles() runs, on the main thread, every handler that is due at
// the cached uptime second.
#include "libagent/RegisterQueue.h"

class ServiceDispatcher;

class IdleHandlerQueue : public RegisterQueue {
public:
    explicit IdleHandlerQueue(ServiceDispatcher* dispatcher) : mDispatcher(dispatcher) {}

    void beforeRegistering(void* item) override;
    void runIdles();

private:
    unsigned mNow = 0;
    ServiceDispatcher* mDispatcher;
};
