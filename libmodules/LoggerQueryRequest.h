#pragma once
// Base of the event-log query commands ("query", "pagedQuery",
// "exportToExcel"): reads the command's parameters on the main thread
// (prepareQuery), runs the query on the read connection's worker
// (performRequest) and answers on the main loop (RequestAsync). The request
// is touched by one thread at a time: the main thread again only after the
// worker posted it back.
#include "db/DataSet.h"
#include "libagent/RequestAsync.h"
#include "libmodules/LogQueryParams.h"

#include <string>
#include <vector>

class Logger;
class NASSession;
class Schema;
class SchemaClass;

class LoggerQueryRequest : public RequestAsync {
public:
    LoggerQueryRequest(CmdResponseIface* response, Logger* logger, NASSession* session,
                       const std::string& source);

    void performRequest() override = 0;
    // Throws the data-set exceptions of a malformed command.
    virtual void prepareQuery(DataSet* request);
    virtual void getIncludeData(DataSet::Iterator& item);
    void getIncludeColumns(DataSet* request);

    // An entry's class, schema class and message; plain entries (the trace
    // classes) carry their message in "details". Throws the schema's
    // exceptions for an unknown class or meta value.
    static void getSingleLogDetails(Schema* schema, DataSet entry, std::string& className,
                                    SchemaClass*& schemaClass, std::string& message, bool& plain);
    // Whether a member of an entry is one of its own, non-null detail values
    // that no include column shows already.
    static bool isMoreMember(SchemaClass* schemaClass, const char* name, DataSet value,
                             const std::vector<std::string>& includeColumns);

    const LogQueryParams& getParams() const { return mParams; }
    const std::vector<std::string>& getIncludes() const { return mIncludeColumns; }

protected:
    // The query result, or an empty one when the logger has no read connection.
    DataSet runQuery();

    Logger* mLogger;
    std::vector<std::string> mSources;
    int mKeepPeriod;
    LogQueryParams mParams;
    std::vector<std::string> mIncludeColumns;
};
