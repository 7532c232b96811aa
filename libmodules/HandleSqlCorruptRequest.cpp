/*
 * Signs off at the logger, starts the recovery, then frees itself.
 */
#include "libmodules/HandleSqlCorruptRequest.h"

#include "libmodules/Logger.h"

void HandleSqlCorruptRequest::operator()() {
    mLogger->mainLoopCommandDone(this);
    mLogger->HandleSqlCorrupt();
    delete this;
}
