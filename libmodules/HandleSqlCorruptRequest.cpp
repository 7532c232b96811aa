#include "libmodules/HandleSqlCorruptRequest.h"

#include "libmodules/Logger.h"

void HandleSqlCorruptRequest::operator()() {
    mLogger->HandleSqlCorrupt();
    delete this;
}
