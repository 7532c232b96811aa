/*
 * Limits a RegisterQueue to handlers whose descriptor the select loop can watch, and clears a
 * handler's mRegisterdAt when it leaves.
 */
#include "libagent/SocketHandlerQueue.h"

#include "common/Dlog.h"
#include "libagent/EventHandler.h"
#include "libagent/TypeName.h"

void SocketHandlerQueue::afterUnRegistering(void* item) {
    static_cast<EventHandler*>(item)->mRegisterdAt = nullptr;
}

int SocketHandlerQueue::registerSocketHandler(EventHandler* handler) {
    // Select type 0 means not watched, so any descriptor passes; the loop tests it again should
    // the type change later.
    if (handler->getSelectType() != 0 && handler->getSocket() >= kMaxFd) {
        char name[128];
        DlogFunc(DLOG_DEBUG, "ServiceDispatcher: Error trying to register out-of-range file descriptor %d by %s\n",
                 handler->getSocket(), typeName(typeid(*handler), name, sizeof name));
        return -1;
    }
    int ret = registerHandler(handler);
    ZV_ASSERT(ret == 0);
    return ret;
}

bool SocketHandlerQueue::unregisterSocketHandler(EventHandler* handler) {
    return unregisterHandler(handler);
}
