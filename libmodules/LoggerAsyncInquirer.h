#pragma once
// The event log's read connection: a second connection to the shared-cache
// in-memory database (with the current file attached under the same name as
// on the write connection), its prepared query statements, and a request
// queue whose worker thread runs the user interfaces' queries and the
// volume switches. Turns rows into entry data sets of their log classes and
// reports a damaged database to the main loop.
//
// Query may be called from the worker and from any other thread (the
// "logs" engine): statement use is serialized by a mutex, so no statement is
// ever stepped by two threads at once. Owned by the Logger.
#include "libagent/RequestHandler.h"
#include "libagent/RequestOnGoing.h"
#include "libmodules/LogQueryParams.h"

#include <sqlite3.h>

#include <mutex>
#include <string>

#include "db/DataSet.h"

class Logger;

class LoggerAsyncInquirer {
public:
    static const unsigned kQueryBudgetMs = 60000;

    LoggerAsyncInquirer(Logger* logger, const std::string& databaseName, const std::string& path);
    ~LoggerAsyncInquirer();
    LoggerAsyncInquirer(const LoggerAsyncInquirer&) = delete;
    LoggerAsyncInquirer& operator=(const LoggerAsyncInquirer&) = delete;

    void InitStatements(const std::string& prefix);
    void TermStatements();
    // False when there is no queue or it refuses; the item stays the caller's.
    bool AddQueryRequest(RequestOnGoing* request);

    // Throws Exception on failure; a damaged database is also reported to
    // the main loop (once per failed query).
    DataSet Query(LogQueryParams& params);

    void QueryInternal(sqlite3_stmt* statement, int countLimit, DataSet& result);
    int RunQuery(sqlite3_stmt* statement, int countLimit, DataSet& list, bool& hasMore);
    DataSet getDataSetFromLog(sqlite3_stmt* statement);

    bool isWorkerThread() { return mQueue && mQueue->isWorkerThread(); }

private:
    void prepareStatement(const std::string& sql, const std::string& suffix,
                          sqlite3_stmt*& statement, const char* name);
    DataSet QueryPreparedStatement(sqlite3_stmt* statement, LogQueryParams& params,
                                   long long oldest);
    DataSet BasicQuery(LogQueryParams& params, long long oldest);
    std::string selectHead() const;

    Logger* mLogger;
    RequestHandler* mQueue = nullptr;
    sqlite3* mDB = nullptr;
    std::string mPrefix;
    std::mutex mStatementMutex;
    sqlite3_stmt* mQueryDescTopicStmt = nullptr;
    sqlite3_stmt* mQueryDescStmt = nullptr;
    sqlite3_stmt* mQueryAscStmt = nullptr;
    sqlite3_stmt* mQueryAscTopicStmt = nullptr;
};
