/*
 * A pass reads the uptime once, walks the registered handlers and runs the due ones through the
 * dispatcher's guarded call, one after the other.
 */
#include "libagent/IdleHandlerQueue.h"

#include "common/Uptime.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/TypeName.h"

void IdleHandlerQueue::beforeRegistering(void* item) {
    static_cast<IdleServiceHandler*>(item)->ResetTimer();
}

void IdleHandlerQueue::runIdles() {
    // One value serves the whole pass: however long a handler runs, it cannot make a later one due
    // within the same pass.
    mNow = rs_uptime();
    for (RegisterQueueIterator it(this); it.isValid(); it.advance()) {
        auto* handler = static_cast<IdleServiceHandler*>(it.getItem());
        if (!handler || !handler->isDue(mNow)) continue;
        char name[128];
        typeName(typeid(*handler), name, sizeof name);
        mDispatcher->setAtIdleHandler(handler);
        ServiceDispatcher::guardedCall("idle handler", name,
                                       [handler, this] { handler->RunIdle(mNow); });
        mDispatcher->clearAtIdleHandler();
    }
}
