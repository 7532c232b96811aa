/*
 * Sets up, feeds and tears down the event log. instance() publishes one logger, and InitDB opens
 * its database, loads the code catalogue and starts the writer, the read connection and the
 * checkpoint thread. Entries pass through Log to the asynchronous writer, while queries go to the
 * read connection. A switch can replace that connection, so Query counts itself in mQueriesRunning
 * under mRetireMutex and AddQueryRequest holds mLock. Teardown depends on its order: users of the
 * database stop before the lock and the connection go.
 */
#include "libmodules/Logger.h"

#include "common/CaughtFailure.h"
#include "common/DetailString.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SqliteStatement.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/UptimeWait.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LoggerSettings.h"
#include "libmodules/LogsDBEngine.h"
#include "libmodules/LoggerAsyncInquirer.h"
#include "libmodules/SqlDoer.h"

#include <algorithm>
#include <memory>
#include <vector>

// The shared cache lets further connections in this process open the same in-memory database by
// this name. SQLite discards its contents when the last of them closes.
const char* const Logger::kMemDbUri = "file:logger_memdb1?mode=memory&cache=shared";
const char* const Logger::kPersistentTarget = "PERSISTENT";
std::atomic<unsigned> Logger::db_index{0};
std::atomic<bool> Logger::was_logged{false};
std::atomic<Logger*> Logger::mInstance{nullptr};

namespace {

const unsigned kCheckpointIntervalSeconds = 300;
// A retired read connection that closes a file last checkpoints it under an
// exclusive lock; attaching that file again meanwhile must wait, not fail.
const int kBusyTimeoutMs = 5000;

}  // namespace

// Only the call that creates the logger decides its source type; later calls get the existing
// instance and their argument is ignored.
Logger* Logger::instance(E_LogSourceType sourceType) {
    if (!mInstance.load()) {
        Logger* logger = new Logger(sourceType, DB::instance());
        // Published before InitDB runs, so a nested call to instance() during setup finds this
        // logger instead of building a second one.
        mInstance = logger;
        try {
            logger->InitDB();
        } catch (...) {
            // Withdrawn before the delete, so the pointer does not outlive the object and a later
            // call can try the setup again.
            mInstance = nullptr;
            delete logger;
            throw;
        }
    }
    return mInstance;
}

Logger::Logger(E_LogSourceType sourceType, DB* db, const std::string& memDbUri)
    : mSourceType(sourceType), mConfigDB(db), mMemDbUri(memDbUri) {
    setInterval(3600);
    DlogFunc(DLOG_DEBUG, "Starting Logger");
}

Logger::~Logger() {
    // Unhooked first, so that trace lines written during the teardown are not sent into a logger
    // that is being dismantled.
    registerLoggerFunc(nullptr);
    {
        // The flag is set under the mutex the checkpoint thread waits with. Otherwise the
        // notification could fall between that thread's test of the flag and its sleep, and be
        // missed.
        std::lock_guard<std::mutex> guard(mStopMutex);
        mStopWorker = true;
    }
    mStopSignal.notify_all();
    // The settings go first: their commands may still reach the logger.
    delete mSettings;
    mSettings = nullptr;
    // A switch runs on the read connection's worker and replaces both the
    // read connection and the writer's statements: let the one in progress
    // finish, bar any later one, and only then join the workers.
    if (mLock) {
        sqlite3_mutex_enter(mLock);
        mClosing = true;
        sqlite3_mutex_leave(mLock);
    }
    LoggerAsyncInquirer* inquirer;
    {
        std::unique_lock<std::mutex> guard(mRetireMutex);
        // Query reads the pointer and raises the counter under this same mutex. A query has
        // therefore either been counted, and is waited for below, or finds null and returns an
        // empty object. The wait releases the mutex, which lets finishing queries lower the count.
        inquirer = mInquirer.exchange(nullptr);
        mRetired.wait(guard, [this] { return mQueriesRunning == 0; });
    }
    // The logger outlives the daemon's threads, so the read connection's
    // worker can be joined here directly.
    delete inquirer;
    waitForRetiredInquirers();
    if (mAsyncLogger) {
        // The worker may be waiting for the lock to store an entry: it must
        // be gone before its statements are.
        mAsyncLogger->stopAndWait();
        mAsyncLogger->TermStatements();
        delete mAsyncLogger;
    }
    // No thread of the logger posts any more: drop what it left behind.
    {
        std::lock_guard<std::mutex> guard(mPostedMutex);
        for (GenericCommand* command : mPosted) {
            // The dispatcher has to forget the command before it is freed, or it would be left
            // with a dangling pointer.
            ServiceDispatcher::instance()->cancelDeferred(command);
            delete command;
        }
        mPosted.clear();
    }
    // The checkpoint thread works on mDB, so it is dealt with before closeConnection.
    if (mHasWorkerThread) CloseThread(mWorkerThread);
    Logger* self = this;
    // Clears the global pointer only if it names this logger. One constructed directly, as tests
    // do, leaves another registered instance in place.
    mInstance.compare_exchange_strong(self, nullptr);
    if (mLock) sqlite3_mutex_free(mLock);
    closeConnection();
    delete mFSHelper;
}

// May be called repeatedly: mDB is null after the first close. With sqlite3_close_v2, a connection
// that still has unfinalized statements is released once the last of them is finalized.
void Logger::closeConnection() {
    if (mDB) sqlite3_close_v2(mDB);
    mDB = nullptr;
}

void Logger::createTables(const std::string& prefix) {
    std::string sourceTypeName;
    enumString("LogSourceType", mSourceType, sourceTypeName);
    SqlDoer doer("Logger", mDB);
    doer.execute("CREATE TABLE IF NOT EXISTS " + prefix +
                 "logid (dummy INTEGER PRIMARY KEY ON CONFLICT IGNORE, id INTEGER, time "
                 "INTEGER);");
    // The source type's name is bound nowhere here: it is an SQL default,
    // so it is quoted as a literal.
    std::string quotedType = "'" + StringUtils::replaceString(sourceTypeName, "'", "''") + "'";
    doer.execute("CREATE TABLE IF NOT EXISTS " + prefix +
                 "logs (id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, code INTEGER, "
                 "username TEXT, details TEXT, source TEXT, source_type TEXT DEFAULT " +
                 quotedType + ");");
    // Keeps the newest 5000 ids. When the row with id 5001 is inserted, the limit is 5001 - 5000 =
    // 1, so row 1 goes and 2 to 5001 stay. The table and trigger names carry no prefix, so a later
    // call for an attached file finds the trigger present and adds none there.
    doer.execute(
        "CREATE TRIGGER IF NOT EXISTS logs_limit AFTER INSERT ON logs BEGIN DELETE FROM logs "
        "WHERE id <= (SELECT MAX(id) FROM logs) - " +
        StringUtils::i2s(kMemoryRowLimit) + "; END;");
    doer.execute("CREATE TABLE IF NOT EXISTS " + prefix +
                 "agents (hostname TEXT PRIMARY KEY ON CONFLICT REPLACE, dbid INTEGER, logid "
                 "INTEGER);");
}

// Brings the logger up in dependency order: tables and catalogue, then the lock, the writer and
// the read connection, and last the trace hook and the checkpoint thread. An exception undoes the
// parts already made and is passed on.
void Logger::InitDB() {
    // Process-wide settings, accepted only before SQLite's first use.
    static std::once_flag configured;
    std::call_once(configured, [] {
        sqlite3_config(SQLITE_CONFIG_LOG, DLoggerErr, nullptr);
        sqlite3_config(SQLITE_CONFIG_URI, 1);
    });
    int rc = sqlite3_open_v2(
        mMemDbUri.c_str(), &mDB,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_SHAREDCACHE,
        nullptr);
    // A failed open does not throw. The logger stays usable but inert: mAsyncLogger, mInquirer and
    // mLock remain null, so Log drops entries, Query returns an empty object and AddQueryRequest
    // returns false. SQLite usually hands out a handle even on failure, hence the close.
    if (rc != SQLITE_OK) {
        DlogFunc(DLOG_ERROR, "Error opening log DB, rc = %d:%s", rc, sqlite_err_str(rc));
        ZV_ASSERT(rc == SQLITE_OK);
        closeConnection();
        return;
    }
    try {
        SqlDoer("Logger logcodes", mDB)
            .execute(
                "CREATE TABLE IF NOT EXISTS logcodes (code INTEGER PRIMARY KEY ON CONFLICT "
                "REPLACE, topic INTEGER, severity INTEGER, message TEXT);");
        // The tables must exist before InitStatements below, since SQLite cannot prepare a
        // statement on a missing table.
        createTables("");
        InitLogMessages(mConfigDB ? mConfigDB->getSchema() : Schema::instance());
        mLock = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
        if (!mLock) throw Exception("Failed to allocate the log database lock");
        mAsyncLogger = new AsyncLogger(this, mDB, mLock);
        mInquirer = new LoggerAsyncInquirer(this, "", "");
        mAsyncLogger->InitStatements("");
        if (mConfigDB) mSettings = new LoggerSettings(this, mConfigDB);
        if (mConfigDB) {
            mConfigDB->registerEngine("logs", std::make_unique<LogsDBEngine>(mConfigDB, this), false);
        }
        // Hooked up only once the writer exists; Log discards entries that arrive before that.
        registerLoggerFunc(DLoggerLog);
        ServiceDispatcher::instance()->registerIdleHandler(this);
        // Turns off SQLite's checkpointing at commit on this connection, leaving that work to the
        // periodic thread, so that a writer is not held up by it.
        sqlite3_wal_autocheckpoint(mDB, 0);
        sqlite3_busy_timeout(mDB, kBusyTimeoutMs);
        mStopWorker = false;
        if (mHasWorkerThread) {
            DlogFunc(DLOG_ERROR, "Logger::InitDB called when mWorkerThread is already set");
            CloseThread(mWorkerThread);
            mHasWorkerThread = false;
        }
        mWorkerThread = BeginThread(workerThreadFunc, this, 0);
        if (!mWorkerThread) throw Exception("Failed to create logger's worker thread");
        mHasWorkerThread = true;
    } catch (...) {
        // Each pointer is nulled after its delete because instance() goes on to delete the logger,
        // and the destructor would otherwise free the same objects again. The hook is removed
        // before the writer it feeds.
        delete mSettings;
        mSettings = nullptr;
        registerLoggerFunc(nullptr);
        ServiceDispatcher::instance()->unregisterIdleHandler(this);
        delete mAsyncLogger;
        mAsyncLogger = nullptr;
        delete mInquirer;
        mInquirer = nullptr;
        closeConnection();
        throw;
    }
}

// Walks the schema once, storing each log class in the logcodes table for SQL and in mCodeMap and
// mCodeByClass for lookups from code. A code that is not a number throws, which makes InitDB fail.
void Logger::InitLogMessages(Schema* schema) {
    if (!schema) throw Exception("Logger: no configuration schema loaded");
    SchemaClass* logClass = schema->getClass("Log");
    SqliteStatement insert(mDB, "INSERT INTO logcodes VALUES(?1,?2,?3,?4);");
    {
        // The schema's class map is already ordered without regard to case.
        for (const auto& entry : schema->classes) {
            SchemaClass* cls = entry.second;
            if (!cls->isExtends(logClass)) continue;
            std::string codeText = cls->getMeta("code", nullptr);
            int code = 0;
            if (!StringUtils::s2i(codeText, code))
                throw Exception("Invalid log code " + codeText + " for log " + cls->name);
            int topic = enumOrdinal("LogTopic", cls->getMeta("topic", nullptr));
            int severity = enumOrdinal("LogSeverity", cls->getMeta("severity", nullptr));
            std::string message = cls->getMeta("msg", nullptr);
            // One prepared statement serves every class. SQLite refuses new bindings on a
            // statement that has been stepped until it is reset.
            insert.reset();
            insert.bind(1, code).bind(2, topic).bind(3, severity).bind(4, message);
            insert.run();
            // The first class in map order keeps a code; a later one with the same code enters
            // neither map.
            if (!mCodeMap.count(code)) {
                LogCodeInfo info{code, cls, {}};
                std::vector<std::pair<int, std::string>> own;
                // By name, not position: a grandchild numbers what it inherits anew.
                for (const auto& field : cls->fields)
                    if (!logClass->fields.count(field.first))
                        own.emplace_back(field.second.order, field.first);
                // Pairs sort by order number first, so fields with orders 12 and 11 come out as
                // 11, then 12. This sequence is the one LogRecordBuilder expects values in and
                // AddDetails reads them back in.
                std::sort(own.begin(), own.end());
                for (auto& field : own) info.fields.push_back(field.second);
                mCodeMap.emplace(code, std::move(info));
                mCodeByClass.emplace(cls->name, code);
            }
            if (cls->name == "DeepAuditLog") mDeepAuditCode = code;
        }
    }
}

void* Logger::workerThreadFunc(void* self) {
    // An exception leaving a thread's entry function would end the process, so it is traced here
    // and only this thread finishes.
    try {
        static_cast<Logger*>(self)->workerThreadLoop();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "Logger::workerThreadFunc: Uncaught exception %s", CaughtFailure::current().what().c_str());
    }
    return nullptr;
}

void Logger::workerThreadLoop() {
    // The stop is notified and ends the pause at once. A standing pause, so
    // tests that count pauses to see theirs begin leave it out.
    while (!rs_wait_uptime_on(mStopMutex, mStopSignal, rs_uptime_ms(), kCheckpointIntervalSeconds * 1000u,
                              [this] { return mStopWorker.load(); }, uptime_wait::Kind::Background))
        sqlite3_wal_checkpoint(mDB, nullptr);
}

void Logger::IdleHandler() {
    if (mAsyncLogger) mAsyncLogger->DeleteOldLogs(getLogKeepPeriod());
}

void Logger::Log(int code, const std::string& username, const std::string& details) {
    // Without a database (it failed to open) the entry has nowhere to go.
    if (!mAsyncLogger) return;
    // The time is taken at the call, so a delay in the writer's queue does not shift the entry's
    // timestamp.
    mAsyncLogger->AddLog(code, username, details, static_cast<long long>(rs_calendar_time()), "",
                         mSourceType);
}

void Logger::postToMainLoop(GenericCommand* command) {
    {
        std::lock_guard<std::mutex> guard(mPostedMutex);
        // Recorded before it is handed over. The main loop could otherwise run and delete the
        // command first, leaving a stale pointer in mPosted for the destructor to free again.
        mPosted.insert(command);
    }
    ServiceDispatcher::instance()->execLater(command);
}

// Only forgets the command, so that the destructor will not cancel and delete it too; the command
// frees itself afterwards.
void Logger::mainLoopCommandDone(GenericCommand* command) {
    std::lock_guard<std::mutex> guard(mPostedMutex);
    mPosted.erase(command);
}

int Logger::getLogKeepPeriod() const {
    // Without settings the default applies: 864000 seconds, which is 10 days.
    return mSettings ? mSettings->getKeepPeriod() : kKeepPeriodSeconds;
}

void Logger::SetMinLogSeverity(E_LogSeverity severity) {
    if (mAsyncLogger) mAsyncLogger->SetMinSeverity(severity);
}

void Logger::AddWriter(LogWriter* writer) {
    if (mAsyncLogger) mAsyncLogger->AddWriter(writer);
}

// An unknown code yields NullDataSet; a known one yields an empty object named after its log
// class.
DataSet Logger::GetLogTemplate(int code) const {
    auto found = mCodeMap.find(code);
    if (found == mCodeMap.end()) return DataSet::NullDataSet;
    return DataSet(DataSet::OBJ, found->second.schemaClass->name.c_str());
}

// The match is exact, including case. The returned pointer refers into mCodeMap, whose elements
// stay put, so it remains valid as long as the logger does. Both maps are filled together, so at()
// finds the code.
const Logger::LogCodeInfo* Logger::findLogClass(const std::string& className) const {
    auto found = mCodeByClass.find(className);
    return found == mCodeByClass.end() ? nullptr : &mCodeMap.at(found->second);
}

// Splits stored details back into named fields of entry. An unknown code, a class without own
// fields, or null or empty details leave entry untouched.
void Logger::AddDetails(int code, DataSet& entry, const unsigned char* details) const {
    auto found = mCodeMap.find(code);
    if (found == mCodeMap.end() || found->second.fields.empty() || !details || !*details) return;
    std::vector<std::string> names = found->second.fields;
    std::string text(reinterpret_cast<const char*>(details));
    // The parser takes a mutable cursor, so it gets a private, zero-terminated copy instead of the
    // caller's text.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    char* cursor = copy.data();
    int next = 0;
    const int count = static_cast<int>(names.size());
    for (int i = 0; i < count; ++i) {
        // next is the parser's position in the field list. If it stands at 3 after field 0, fields
        // 1 and 2 are set to NullDataSet without parsing, and parsing resumes at 3. Every field of
        // the class thus gets a key in entry.
        const char* value = i < next ? nullptr : getFromString(cursor, &names, i, next);
        entry.set(names[static_cast<size_t>(i)].c_str(),
                  value ? DataSet(value) : DataSet::NullDataSet);
    }
}

// A shorthand that leaves startFrom, sortBy and sources at their defaults: from the start, with no
// sort keys and no source names.
DataSet Logger::Query(E_LogTopic topic, E_LogSeverity minSeverity, int minID, int countLimit,
                      int maxAgeInDays, bool descOrder, const std::string& detailsField,
                      const std::string& detailsVal, E_LogSourceType sourceType) {
    LogQueryParams params;
    params.topic = static_cast<unsigned>(topic);
    params.minSeverity = static_cast<unsigned>(minSeverity);
    params.minID = minID;
    params.countLimit = countLimit;
    params.maxAgeInDays = maxAgeInDays;
    params.descOrder = descOrder;
    params.detailsField = detailsField;
    params.detailsVal = detailsVal;
    params.sourceType = static_cast<unsigned>(sourceType);
    return Query(params);
}

// Runs the query on the caller's thread without holding mRetireMutex, so queries can overlap. The
// raised counter is what keeps the read connection from being deleted meanwhile.
DataSet Logger::Query(LogQueryParams& params) {
    LoggerAsyncInquirer* inquirer;
    {
        std::lock_guard<std::mutex> guard(mRetireMutex);
        inquirer = mInquirer;
        if (!inquirer) return DataSet(DataSet::OBJ);
        ++mQueriesRunning;
    }
    // Lowering the counter in a destructor covers a throwing query as well. Without it the count
    // would stay above zero and the logger's destructor would wait forever.
    struct Done {
        Logger* logger;
        ~Done() {
            std::lock_guard<std::mutex> guard(logger->mRetireMutex);
            --logger->mQueriesRunning;
            logger->mRetired.notify_all();
        }
    } done{this};
    return inquirer->Query(params);
}

// The pointer is read and used under one hold of mLock, which a switch also needs. A null lock
// means the database never opened.
bool Logger::AddQueryRequest(RequestOnGoing* request) {
    if (!mLock) return false;
    sqlite3_mutex_enter(mLock);
    LoggerAsyncInquirer* inquirer = mInquirer;
    const bool queued = inquirer && inquirer->AddQueryRequest(request);
    sqlite3_mutex_leave(mLock);
    return queued;
}

// Creates the logger if none exists yet, with the implicit source type.
void Log(int code, const std::string& username, const std::string& details) {
    Logger::instance(LOG_SOURCE_IMPLICIT)->Log(code, username, details);
}

void DLoggerLog(int code, const char* text) {
    // Escaped because the line is free text placed in a details string that is later parsed as
    // named values. A null line is logged as an empty one.
    Log(code, "", "details:" + escapeDetailValue(text ? text : ""));
}

void DLoggerErr(void*, int errorCode, const char* message) {
    if (errorCode != 0)
        DlogFunc(DLOG_NONE, "sqlite3: (err=%d): %s", errorCode, message ? message : "");
    else
        DlogFunc(DLOG_NONE, "sqlite3: %s", message ? message : "");
}

const char* sqlite_err_str(int rc) {
    // The low byte is the primary result code, so extended codes share its text: 2067, a
    // unique-constraint failure, is 8 * 256 + 19 and gives "constraint failed". The first three
    // cases are SQLITE_OK, SQLITE_ROW and SQLITE_DONE, which are not failures. Codes without a
    // case fall to "unknown error", so the result is never null.
    switch (rc & 0xff) {
        case 0:
        case 100:
        case 101: return "not an error";
        case 1: return "SQL logic error or missing database";
        case 3: return "access permission denied";
        case 4: return "callback requested query abort";
        case 5: return "database is locked";
        case 6: return "database table is locked";
        case 7: return "out of memory";
        case 8: return "attempt to write a readonly database";
        case 9: return "interrupted";
        case 10: return "disk I/O error";
        case 11: return "database disk image is malformed";
        case 13: return "database or disk is full";
        case 14: return "unable to open database file";
        case 16: return "table contains no data";
        case 17: return "database schema has changed";
        case 18: return "String or BLOB exceeded size limit";
        case 19: return "constraint failed";
        case 20: return "datatype mismatch";
        case 21: return "library routine called out of sequence";
        case 22: return "large file support is disabled";
        case 23: return "authorization denied";
        case 24: return "auxiliary database format error";
        case 25: return "bind or column index out of range";
        case 26: return "file is encrypted or is not a database";
        default: return "unknown error";
    }
}
