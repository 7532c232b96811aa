#pragma once
// The event log: the numbered, user-visible entries of the daemon in a
// shared-cache in-memory SQLite database (a persistent file is attached by
// the volume switch), the catalogue of log codes loaded from the schema's
// "Log" classes, the asynchronous writer, the read connection, hourly
// retention, the checkpoint thread and the hook that copies trace lines of
// levels 1 to 4 into the log.
//
// One process-wide instance (mInstance), created on the main thread before
// other threads start and kept until the process ends. Log and Query may be
// called from any thread; the catalogue and code map are written only by
// InitDB and then only read. The configuration database given at creation
// must outlive the logger; it owns the "logs" engine once registered.
#include "common/Threads.h"
#include "db/DataSet.h"
#include "db/GenericLogger.h"
#include "libagent/IdleServiceHandler.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogQueryParams.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class AsyncLogger;
class DB;
class LoggerAsyncInquirer;
class LogWriter;
class Schema;
class SchemaClass;

class Logger : public IdleServiceHandler, public GenericLogger {
public:
    static const char* const kMemDbUri;
    static const int kKeepPeriodSeconds = 864000;
    static const int kMemoryRowLimit = 5000;

    // One code of the catalogue: its class and the names of the fields the
    // class adds to "Log", in field order.
    struct LogCodeInfo {
        SchemaClass* schemaClass;
        std::vector<std::string> fields;
    };

    static Logger* instance(E_LogSourceType sourceType);
    static Logger* mInstance;

    // db gives the schema of the catalogue and takes the "logs" engine;
    // without one (tests of the log alone) the running schema is used and no
    // engine is registered. memDbUri names the shared in-memory database;
    // tests give each logger its own so that none sees another's rows.
    Logger(E_LogSourceType sourceType, DB* db, const std::string& memDbUri = kMemDbUri);
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void IdleHandler() override;
    void Log(int code, const std::string& username, const std::string& details) override;
    // The audit of configuration changes is not written yet: commits are
    // not audited.
    void LogDBCommitAuditMsgs(DBTransaction* transaction) override;

    // Throws when a log class is invalid or the checkpoint thread cannot start.
    void InitDB();
    int getLogKeepPeriod() const { return mKeepPeriod; }
    void SetMinLogSeverity(E_LogSeverity severity);
    void AddWriter(LogWriter* writer);

    DataSet GetLogTemplate(int code) const;
    void AddDetails(int code, DataSet& entry, const unsigned char* details) const;

    DataSet Query(E_LogTopic topic, E_LogSeverity minSeverity, int minID, int countLimit,
                  int maxAgeInDays, bool descOrder, const std::string& detailsField,
                  const std::string& detailsVal, E_LogSourceType sourceType);
    DataSet Query(LogQueryParams& params);

    // Main loop: a query found the log database damaged.
    void HandleSqlCorrupt();

    int getDeepAuditCode() const { return mDeepAuditCode; }
    E_LogSourceType getSourceType() const { return mSourceType; }
    const std::string& getMemDbUri() const { return mMemDbUri; }
    sqlite3_mutex* getLogDBLock() const { return mLock; }
    sqlite3* getConnection() const { return mDB; }
    AsyncLogger* getAsyncLogger() const { return mAsyncLogger; }
    LoggerAsyncInquirer* getInquirer() const { return mInquirer; }
    const std::map<int, LogCodeInfo>& getCodeMap() const { return mCodeMap; }

    // The tables of the memory database (empty prefix) or of a newly
    // attached file ("db_N."); the row-limit trigger only ever in memory.
    void createTables(const std::string& prefix);

private:
    void InitLogMessages(Schema* schema);
    static void* workerThreadFunc(void* self);
    void workerThreadLoop();
    void closeConnection();

    E_LogSourceType mSourceType;
    DB* mConfigDB;
    std::string mMemDbUri;
    sqlite3* mDB = nullptr;
    sqlite3_mutex* mLock = nullptr;
    AsyncLogger* mAsyncLogger = nullptr;
    LoggerAsyncInquirer* mInquirer = nullptr;
    int mKeepPeriod = kKeepPeriodSeconds;
    std::string mVolumeName;
    std::string mAttachedName;
    std::map<int, LogCodeInfo> mCodeMap;
    ThreadId mWorkerThread{};
    bool mHasWorkerThread = false;
    std::atomic<bool> mStopWorker{false};
    std::mutex mStopMutex;
    std::condition_variable mStopSignal;
    unsigned mLastCheckpoint = 0;
    int mDeepAuditCode = 0;
};

// The one call by which any module writes an event-log entry.
void Log(int code, const std::string& username, const std::string& details);
// The debug trace's hook: level codes 10001..10004 with the line.
void DLoggerLog(int code, const char* text);
// SQLite's error-log callback.
void DLoggerErr(void* unused, int errorCode, const char* message);
const char* sqlite_err_str(int rc);
