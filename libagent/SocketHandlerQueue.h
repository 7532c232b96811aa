#pragma once
// The socket handlers of the main loop. Only descriptors below 1024 can be
// watched: a handler that wants events on a higher one is refused.
#include "libagent/RegisterQueue.h"

class EventHandler;

class SocketHandlerQueue : public RegisterQueue {
public:
    static constexpr int kMaxFd = 1024;

    void afterUnRegistering(void* item) override;
    // 0, or -1 for an out-of-range descriptor.
    int registerSocketHandler(EventHandler* handler);
    bool unregisterSocketHandler(EventHandler* handler);
};
