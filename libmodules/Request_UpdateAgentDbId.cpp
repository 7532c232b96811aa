#include "libmodules/Request_UpdateAgentDbId.h"

#include "libmodules/AsyncLogger.h"

int Request_UpdateAgentDbId::execute() {
    // Read and write under one hold, so no switch replaces the statements
    // between them.
    sqlite3_mutex* lock = mWriter->getLock();
    sqlite3_mutex_enter(lock);
    int storedDbId = -1;
    int storedLogId = 0;
    mWriter->GetAgentDbId(mHostname, storedDbId, storedLogId);
    int dbid = mDbId;
    int logid = mLogId;
    if (dbid == -1)
        dbid = storedDbId;
    else if (dbid != storedDbId)
        logid = 0;
    else if (logid == -1)
        logid = storedLogId;
    mWriter->UpdateAgentDbId(mHostname, dbid, logid);
    sqlite3_mutex_leave(lock);
    return 0;
}
