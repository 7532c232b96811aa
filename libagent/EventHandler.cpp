/*
 * Keeps a handler's label and takes a still registered handler off its dispatcher on destruction.
 */
#include "libagent/EventHandler.h"

#include "common/Dlog.h"
#include "libagent/ServiceDispatcher.h"

#include <cstring>

EventHandler::EventHandler(EventSemantics, const char* label) {
    strncpy(mLabel, label ? label : "", sizeof mLabel - 1);
    // strncpy leaves longer labels unterminated.
    mLabel[sizeof mLabel - 1] = '\0';
}

EventHandler::~EventHandler() {
    ZV_ASSERT(!mRegisterdAt);
    if (ServiceDispatcher* dispatcher = mRegisterdAt.load()) dispatcher->unregisterSocketHandler(this);
}
