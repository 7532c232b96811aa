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

#include <memory>
#include <mutex>
#include <string>

#include "db/DataSet.h"

class Logger;
class SqliteStatement;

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

    bool isWorkerThread() { return mQueue && mQueue->isWorkerThread(); }

private:
    // A statement that does not prepare is traced and left null; queries
    // that need it then fail.
    std::unique_ptr<SqliteStatement> prepareStatement(const std::string& sql);
    DataSet QueryPreparedStatement(SqliteStatement* statement, LogQueryParams& params,
                                   long long oldest);
    void QueryInternal(SqliteStatement& statement, int countLimit, DataSet& result);
    void RunQuery(SqliteStatement& statement, int countLimit, DataSet& list, bool& hasMore);
    DataSet getDataSetFromLog(const SqliteStatement& statement);
    DataSet BasicQuery(LogQueryParams& params, long long oldest);
    std::string selectHead() const;

    Logger* mLogger;
    RequestHandler* mQueue = nullptr;
    sqlite3* mDB = nullptr;
    std::string mPrefix;
    std::mutex mStatementMutex;
    std::unique_ptr<SqliteStatement> mQueryDescTopicStmt;
    std::unique_ptr<SqliteStatement> mQueryDescStmt;
    std::unique_ptr<SqliteStatement> mQueryAscStmt;
    std::unique_ptr<SqliteStatement> mQueryAscTopicStmt;
};
