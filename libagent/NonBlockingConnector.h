#pragma once
// Waits on the main loop for a non-blocking TCP connect to finish (or for a
// socket to become readable) and reports once to its notifier: connected,
// failed or timed out. The time-out counts whole seconds of uptime from the
// start and is checked on the loop's one-second tick.
// Main thread only. The connector owns itself: it is deleted just before it
// reports, or by cancelNotify, so a handle is valid only until the report.
// Neither the descriptor nor the notifier is owned; both must outlive it.
#include "libagent/EventHandler.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/NBConnectNotifier.h"

class ServiceDispatcher;

class NonBlockingConnector : public EventHandler, public IdleServiceHandler {
public:
    // fd has a connect under way; reports when it is writable.
    static void* notifyOnConnect(int fd, NBConnectNotifier* notifier, int timeoutSeconds);
    // Reports when fd is readable.
    static void* notifyOnReceive(int fd, NBConnectNotifier* notifier, int timeoutSeconds);
    // No report follows; the descriptor is left open. Null is ignored.
    static void cancelNotify(void* handle);

    void handleEvents() override;
    void IdleHandler() override;

private:
    NonBlockingConnector(int fd, int selectType, NBConnectNotifier* notifier, int timeoutSeconds);
    ~NonBlockingConnector() override;

    ServiceDispatcher* mDispatcher;
    NBConnectNotifier* mNotifier;
};
