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
#include <set>
#include <string>
#include <vector>

class AsyncLogger;
class CmdResponseIface;
class DB;
class DBTransaction;
class GenericCommand;
class FSHelper;
class LoggerAsyncInquirer;
class LoggerSettings;
class RequestBuildAgentQuery;
class RequestOnGoing;
struct ReadySettings;
class LogWriter;
class Schema;
class SchemaClass;

class Logger : public IdleServiceHandler, public GenericLogger {
public:
    static const char* const kMemDbUri;
    static const int kKeepPeriodSeconds = 864000;
    static const int kMemoryRowLimit = 5000;
    // The target name of the helper's persistent storage.
    static const char* const kPersistentTarget;

    // Names of attached files are "db_" and this counter, which every
    // attach (also a failed one) advances.
    static std::atomic<unsigned> db_index;
    // The volume-not-ready entry was written while the log stayed in memory.
    static std::atomic<bool> was_logged;

    // One code of the catalogue: its class and the names of the fields the
    // class adds to "Log", in field order.
    struct LogCodeInfo {
        int code;
        SchemaClass* schemaClass;
        std::vector<std::string> fields;
    };

    static Logger* instance(E_LogSourceType sourceType);
    // Read by every thread that traces; cleared only when the logger's own
    // threads are gone, as they trace through it until then.
    static std::atomic<Logger*> mInstance;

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
    // Deep audit of a commit: main thread, inside DB::commit, before the
    // new values are stored. Never throws.
    void LogDBCommitAuditMsgs(DBTransaction* transaction) override;
    // Deep audit of an API command and of an API request; any thread.
    void LogDBCommandAuditMsg(const std::string& section, Method method, Result result,
                              const std::string& failureReason, const AuditedCommand& command,
                              const std::string& sessionId, const std::string& extraText,
                              const std::string& source) override;
    void LogAuditMsg(const std::string& section, Method method, Result result,
                     const std::string& failureReason, const std::string& uri,
                     const std::string& sessionId, const std::string& details,
                     const std::string& source) override;
    // The text with the value of every passphrase, password, secret or
    // certificate attribute replaced.
    static std::string MaskSensitiveFields(std::string text);
    bool isDeepAuditOn() const;

    // Throws when a log class is invalid or the checkpoint thread cannot start.
    void InitDB();
    int getLogKeepPeriod() const;
    // Takes ownership; main thread.
    void SetFSHelper(FSHelper* helper);
    FSHelper* getFSHelper() const { return mFSHelper; }
    LoggerSettings* getSettings() const { return mSettings; }
    DB* getConfigDB() const { return mConfigDB; }
    void SetMinLogSeverity(E_LogSeverity severity);
    void AddWriter(LogWriter* writer);

    DataSet GetLogTemplate(int code) const;
    void AddDetails(int code, DataSet& entry, const unsigned char* details) const;

    DataSet Query(E_LogTopic topic, E_LogSeverity minSeverity, int minID, int countLimit,
                  int maxAgeInDays, bool descOrder, const std::string& detailsField,
                  const std::string& detailsVal, E_LogSourceType sourceType);
    DataSet Query(LogQueryParams& params);

    // Moves the log to the target the volume text resolves to (memory, the
    // persistent storage or a named volume). True when the file failed to
    // attach and the log stayed where it was. On the read connection's
    // worker (with settings) or the main thread (without).
    bool SwitchVolume(const std::string& volume, DBTransaction* transaction,
                      ReadySettings* settings);
    // Main loop: the log database is damaged or has no read connection.
    // Detaches it, sets the file with its -wal and -shm aside in the
    // volume's folder and starts a fresh one.
    void HandleSqlCorrupt();
    // The id of the database attached under that name (empty: memory),
    // drawn on first use and kept for good.
    unsigned short GetLogDBID(std::string prefix);
    // Publishes the id of the database in use at "/status/logging/dbId"
    // within the transaction, or in one of its own. Main thread.
    void updateLogDbId(DBTransaction* transaction);
    // Empty while the log lives in memory. Any thread.
    std::string getVolumeName() const;
    std::string getAttachedName() const;
    // Commands for the main loop that act on this logger (the id update
    // after a switch, the recovery after a damaged query): posted from the
    // logger's threads and dropped if the logger goes first. Any thread.
    void postToMainLoop(GenericCommand* command);
    // Called by such a command, on the main loop, before it deletes itself.
    void mainLoopCommandDone(GenericCommand* command);
    // A renamed volume keeps serving the log.
    void setVolumeName(const std::string& name);

    // Entries received from other agents; any thread, they only queue.
    RequestBuildAgentQuery* BuildAgentQuery(const std::string& hostname,
                                            CmdResponseIface* answer);
    void AddAgentLogs(const std::string& hostname, DataSet entries);
    void UpdateAgentDbId(const std::string& hostname, int dbid, int logid);

    int getDeepAuditCode() const { return mDeepAuditCode; }
    E_LogSourceType getSourceType() const { return mSourceType; }
    const std::string& getMemDbUri() const { return mMemDbUri; }
    sqlite3_mutex* getLogDBLock() const { return mLock; }
    sqlite3* getConnection() const { return mDB; }
    AsyncLogger* getAsyncLogger() const { return mAsyncLogger; }
    LoggerAsyncInquirer* getInquirer() const { return mInquirer; }
    // Queues on the current read connection under the log-database lock, so
    // a switch cannot retire it meanwhile. False: not queued, still the
    // caller's.
    bool AddQueryRequest(RequestOnGoing* request);
    const std::map<int, LogCodeInfo>& getCodeMap() const { return mCodeMap; }
    // The catalogue entry of a log class by name; null for a class that is
    // no "Log" class or whose code an earlier class already holds.
    const LogCodeInfo* findLogClass(const std::string& className) const;

    // The tables of the memory database (empty prefix) or of a newly
    // attached file ("db_N."); the row-limit trigger only ever in memory.
    void createTables(const std::string& prefix);

private:
    void InitLogMessages(Schema* schema);
    static void* workerThreadFunc(void* self);
    void workerThreadLoop();
    void closeConnection();
    // Steps of a switch once the target is known; under the log-database lock.
    bool moveTo(const std::string& target, const std::string& path);
    static void* asyncDeleteInquirerThread(void* inquirer);
    void waitForRetiredInquirers();

    E_LogSourceType mSourceType;
    DB* mConfigDB;
    std::string mMemDbUri;
    sqlite3* mDB = nullptr;
    sqlite3_mutex* mLock = nullptr;
    AsyncLogger* mAsyncLogger = nullptr;
    // Replaced by a switch on the read connection's own worker.
    std::atomic<LoggerAsyncInquirer*> mInquirer{nullptr};
    LoggerSettings* mSettings = nullptr;
    FSHelper* mFSHelper = nullptr;
    // Written by the switching thread, read by any: guarded.
    mutable std::mutex mNamesMutex;
    std::string mVolumeName;
    std::string mAttachedName;
    std::map<int, LogCodeInfo> mCodeMap;
    std::map<std::string, int> mCodeByClass;
    ThreadId mWorkerThread{};
    bool mHasWorkerThread = false;
    std::atomic<bool> mStopWorker{false};
    // Set under the log-database lock by the destructor: no switch may
    // start a read connection or touch the writer's statements after it.
    bool mClosing = false;
    std::mutex mStopMutex;
    std::condition_variable mStopSignal;
    // Read connections being deleted on their own threads; the destructor
    // waits for them.
    std::mutex mRetireMutex;
    std::condition_variable mRetired;
    int mRetiring = 0;
    // Queries running on a read connection taken outside its worker; a
    // retired one is deleted only once they are done.
    int mQueriesRunning = 0;
    std::mutex mPostedMutex;
    std::set<GenericCommand*> mPosted;
    int mDeepAuditCode = 0;
};

// The one call by which any module writes an event-log entry.
void Log(int code, const std::string& username, const std::string& details);
// The debug trace's hook: level codes 10001..10004 with the line.
void DLoggerLog(int code, const char* text);
// SQLite's error-log callback.
void DLoggerErr(void* unused, int errorCode, const char* message);
const char* sqlite_err_str(int rc);
