#pragma once
// Answers another agent's request for its log query parameters: runs on
// the writer's worker, in order with the entries already queued from that
// host, and adds the next entry id expected from it ("minID"). The answer
// reaches the channel on the main loop (RequestAsync).
#include "libagent/RequestAsync.h"

#include <string>

class AsyncLogger;

class RequestBuildAgentQuery : public RequestAsync {
public:
    RequestBuildAgentQuery(CmdResponseIface* answer, AsyncLogger* writer,
                           const std::string& hostname, DataSet parameters);
    void performRequest() override;

private:
    AsyncLogger* mWriter;
    std::string mHostname;
};
