/*
 * Looks up the host's stored log position and returns it with the caller's parameters.
 */
#include "libmodules/RequestBuildAgentQuery.h"

#include "libmodules/AsyncLogger.h"

RequestBuildAgentQuery::RequestBuildAgentQuery(CmdResponseIface* answer, AsyncLogger* writer,
                                               const std::string& hostname, DataSet parameters)
    : RequestAsync(answer, "RequestBuildAgentQuery"), mWriter(writer), mHostname(hostname) {
    // The answer starts as the given parameters, so performRequest only adds to them.
    mResult = parameters;
}

void RequestBuildAgentQuery::performRequest() {
    int dbid = 0;
    int logid = 0;
    mWriter->GetAgentDbId(mHostname, dbid, logid);
    mResult.set("minID", DataSet(logid));
}
