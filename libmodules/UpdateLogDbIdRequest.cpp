/*
 * Signs off with the logger, refreshes the id, then frees itself.
 */
#include "libmodules/UpdateLogDbIdRequest.h"

#include "libmodules/Logger.h"

void UpdateLogDbIdRequest::operator()() {
    mLogger->mainLoopCommandDone(this);
    mLogger->updateLogDbId(nullptr);
    delete this;
}
