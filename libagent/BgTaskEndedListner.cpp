/*
 * Withdraws a destroyed listener from the registry it is registered with.
 */
#include "libagent/BgTaskEndedListner.h"

#include "libagent/BgTaskMgr.h"

BgTaskEndedListner::~BgTaskEndedListner() {
    if (mRegistry) mRegistry->unregisterBgTaskEndedListner(this);
}
