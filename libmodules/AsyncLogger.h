#pragma once
// Stores event-log entries without making their writers wait for SQLite:
// AddLog (any thread) only queues; one worker thread stores the entries with
// prepared statements on the logger's write connection under the
// log-database lock, and runs the retention job on the same queue. Entries
// queued back to back share one transaction (up to kLogBatch), so a burst
// pays one commit rather than one per entry; a lone entry is stored at
// once. Applies the minimum-severity filter and the deep-audit switch.
// Owned by Logger; the logger finalizes the statements before deleting the
// writer.
#include "common/SqliteStatement.h"
#include "db/DataSet.h"
#include "libagent/RequestHandler.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogWriter.h"

#include <sqlite3.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class CmdResponseIface;
class Logger;
class RequestBuildAgentQuery;

class AsyncLogger {
public:
    static const int kMaxQueued = 5000;
    static const int kRetentionBatch = 500;
    // Pause between two full retention batches, so that others get the database.
    static const unsigned kRetentionPauseSeconds = 1;
    // Bounds how long a burst holds the log-database lock.
    static const int kLogBatch = 200;

    AsyncLogger(Logger* logger, sqlite3* connection, sqlite3_mutex* lock);
    ~AsyncLogger();
    AsyncLogger(const AsyncLogger&) = delete;
    AsyncLogger& operator=(const AsyncLogger&) = delete;

    // Any thread; never blocks on SQLite.
    void AddLog(int code, const std::string& username, const std::string& details, long long time,
                const std::string& source, E_LogSourceType sourceType);
    // Worker thread only. Both answer true when the entry added a row; false
    // when it was filtered out or lost (counted and traced).
    bool LogInternal(int code, const std::string& username, const std::string& details,
                     long long time, const std::string& source, E_LogSourceType sourceType);
    bool StoreLog(int code, const std::string& username, const std::string& details, long long time,
                  const std::string& source, E_LogSourceType sourceType);

    bool DeleteOldLogs(int keepSeconds);
    // Worker thread only: deletes the entries older than now - keepSeconds
    // in batches, pausing between full batches.
    void DeleteLogsInternal(int keepSeconds);

    // prefix is empty (memory) or an attached name followed by ".".
    void InitStatements(std::string prefix);
    void TermStatements();

    bool GetLogCodeParams(int code, E_LogTopic& topic, E_LogSeverity& severity,
                          std::string& message);
    E_LogSeverity GetLogSeverity(int code);
    void SetMinSeverity(E_LogSeverity severity);
    E_LogSeverity GetMinSeverity();

    // Other agents' rows of table agents. Queued work runs on the worker;
    // the statement calls take the log-database lock themselves.
    RequestBuildAgentQuery* AddLogIdToAgentQueryRequest(CmdResponseIface* answer,
                                                        const std::string& hostname,
                                                        DataSet parameters);
    void AddUpdateAgentDbIdRequest(const std::string& hostname, int dbid, int logid);
    // Fills both when the host has a row, else leaves them.
    void GetAgentDbId(const std::string& hostname, int& dbid, int& logid);
    void UpdateAgentDbId(const std::string& hostname, const int& dbid, const int& logid);
    sqlite3_mutex* getLock() const { return mLock; }

    std::list<LogWriter*>::iterator AddWriter(LogWriter* writer);
    void ClearWriters();

    // Stops taking requests; those queued are dropped when the writer goes.
    void stop() { mQueue->stop(); }
    // Stops taking requests and joins the worker once its current request
    // is done, so the statements can be finalized under nobody's feet.
    // Owner's thread only.
    void stopAndWait() {
        mQueue->stop();
        mQueue->waitUntilStopped();
    }
    size_t queued() { return mQueue->size(); }
    // Entries that could not be stored (each traced at error level).
    unsigned long long failedInserts() const { return mFailedInserts.load(); }

    // Set by the settings on the main thread, read by AddLog callers.
    std::atomic<bool> mDeepAuditLogs{false};

private:
    class LogRequest;

    // Worker thread only: stores first and the entries queued right behind
    // it in one transaction. Rows that a failed commit or an error inside
    // the transaction took back are stored again one by one, so only the
    // entries that fail themselves are lost.
    void LogBatch(const LogRequest& first);
    // StoreLog with the code's severity already looked up.
    bool storeWithSeverity(E_LogSeverity severity, int code, const std::string& username, const std::string& details,
                           long long time, const std::string& source, E_LogSourceType sourceType);
    void prepareStatement(const std::string& sql, const std::string& suffix,
                          std::unique_ptr<SqliteStatement>& statement, const char* name);

    RequestHandler* mQueue;
    Logger* mLogger;
    std::list<LogWriter*> mWriters;
    std::mutex mSeverityMutex;
    E_LogSeverity mMinSeverity = 6;
    sqlite3* mConnection;
    sqlite3_mutex* mLock;

    // Missing when they did not prepare (traced then); uses report it.
    std::unique_ptr<SqliteStatement> mInsertLog;
    std::unique_ptr<SqliteStatement> mGetLogCodeDetails;
    std::unique_ptr<SqliteStatement> mUpdateAgentDbId;
    std::unique_ptr<SqliteStatement> mGetAgentDbId;
    std::unique_ptr<SqliteStatement> mQueryAscLogId;
    std::unique_ptr<SqliteStatement> mDeleteByLogId;
    // The logcodes rows already read, so an entry costs no look-up of its
    // code; under mLock, emptied with each new set of statements.
    struct LogCodeParams {
        E_LogTopic topic;
        E_LogSeverity severity;
        std::string message;
    };
    std::unordered_map<int, LogCodeParams> mLogCodes;
    std::atomic<unsigned long long> mFailedInserts{0};
};
