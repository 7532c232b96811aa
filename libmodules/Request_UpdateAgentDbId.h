#pragma once
// Records another agent's log database id and the next entry id expected
// from it, on the writer's worker. -1 in either keeps the stored value; a
// new database id starts the host again from its first entry.
#include "libagent/IRequestInQueue.h"

#include <string>

class AsyncLogger;

class Request_UpdateAgentDbId : public IRequestInQueue {
public:
    Request_UpdateAgentDbId(AsyncLogger* writer, const std::string& hostname, int dbid, int logid)
        : mWriter(writer), mHostname(hostname), mDbId(dbid), mLogId(logid) {}
    int execute() override;

private:
    AsyncLogger* mWriter;
    std::string mHostname;
    int mDbId;
    int mLogId;
};
