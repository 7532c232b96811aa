/*
 * Moves log entries from the calling threads to a single worker that writes them to the database.
 * AddLog filters and queues; the worker runs the request, LogBatch collects the entries waiting
 * behind it, and each one passes through LogInternal to the sinks and then, if severe enough, to
 * the logs table. Retention and agent requests share that queue, so they run in turn with the
 * entries. The prepared statements must be set up by InitStatements first; until then, and after
 * TermStatements, each use of one fails and is traced.
 */
#include "libmodules/AsyncLogger.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SqliteTransaction.h"
#include "common/Uptime.h"
#include "common/UptimeWait.h"
#include "db/Schema.h"
#include "libagent/RequestOnGoing.h"
#include "libmodules/Logger.h"
#include "libmodules/RequestBuildAgentQuery.h"
#include "libmodules/Request_UpdateAgentDbId.h"
#include "libmodules/SqliteLock.h"

#include <memory>
#include <utility>
#include <vector>

// Holds its own copies of the strings, as the caller of AddLog has moved on by the time the worker
// gets here. One request per batch is executed by the queue; its followers are taken off the queue
// by LogBatch, which calls log on them directly.
class AsyncLogger::LogRequest : public IRequestInQueue {
public:
    LogRequest(AsyncLogger* writer, int code, const std::string& username,
               const std::string& details, long long time, const std::string& source,
               E_LogSourceType sourceType)
        : mWriter(writer),
          mCode(code),
          mUsername(username),
          mDetails(details),
          mTime(time),
          mSource(source),
          mSourceType(sourceType) {}

    int execute() override {
        mWriter->LogBatch(*this);
        return 0;
    }
    bool log() const {
        return mWriter->LogInternal(mCode, mUsername, mDetails, mTime, mSource, mSourceType);
    }
    // Again, without the sinks, which had it already.
    bool store() const {
        return mWriter->StoreLog(mCode, mUsername, mDetails, mTime, mSource, mSourceType);
    }

private:
    AsyncLogger* mWriter;
    int mCode;
    std::string mUsername;
    std::string mDetails;
    long long mTime;
    std::string mSource;
    E_LogSourceType mSourceType;
};

namespace {

// Runs on the worker that also stores the entries, so entries queued during a retention run,
// pauses included, wait until it ends.
class DeleteOldLogsRequest : public IRequestInQueue {
public:
    DeleteOldLogsRequest(AsyncLogger* writer, int keepSeconds)
        : mWriter(writer), mKeepSeconds(keepSeconds) {}

    int execute() override {
        mWriter->DeleteLogsInternal(mKeepSeconds);
        return 0;
    }

private:
    AsyncLogger* mWriter;
    int mKeepSeconds;
};

// One use of a prepared statement; a statement that did not prepare is
// missing, and its use reports that. Reset when the use ends, so no read
// stays open on the write connection (an active statement makes a volume
// switch's ATTACH, DETACH and pragmas fail).
class StatementUse {
public:
    StatementUse(const std::unique_ptr<SqliteStatement>& statement, const char* name) : mStatement(statement.get()) {
        if (!mStatement) throw Exception(std::string("Logger: statement ") + name + " is not prepared");
    }
    ~StatementUse() { mStatement->reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    SqliteStatement* operator->() const { return mStatement; }

private:
    SqliteStatement* mStatement;
};

// Runs a statement use; a failure is traced and answered false.
template <typename Fn>
bool traced(const char* what, Fn fn) {
    // Catches Exception alone; anything else passes through to the caller. What fn did before it
    // threw is not undone.
    try {
        fn();
        return true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Logger: %s failed: %s", what, e.what());
        return false;
    }
}

}  // namespace

AsyncLogger::AsyncLogger(Logger* logger, sqlite3* connection, sqlite3_mutex* lock)
    : mQueue(new RequestHandler()), mLogger(logger), mConnection(connection), mLock(lock) {}

AsyncLogger::~AsyncLogger() {
    mQueue->stop();
    ClearWriters();
    delete mQueue;
}

void AsyncLogger::AddLog(int code, const std::string& username, const std::string& details,
                         long long time, const std::string& source, E_LogSourceType sourceType) {
    // The writer's own trace lines come back here through the trace hook.
    if (mQueue->isWorkerThread()) return;
    size_t queued = mQueue->size();
    // With 5000 requests waiting, the entry is replaced by a notice that logs may be lost; with
    // 5001 nothing more is queued. A long jam so leaves about one notice, not one per lost entry.
    // Size and insert are separate steps, so threads that log at the same moment can overshoot the
    // limit slightly.
    if (queued > static_cast<size_t>(kMaxQueued)) return;
    if (!mDeepAuditLogs && code == mLogger->getDeepAuditCode()) return;
    LogRequest* request;
    if (queued > static_cast<size_t>(kMaxQueued - 1))
        request =
            new LogRequest(this, LOG_CODE_ERROR, username,
                           "Logger queue is full. some logs may be lost", time, source, sourceType);
    else
        request = new LogRequest(this, code, username, details, time, source, sourceType);
    // The queue owns the request once insert succeeds; a refused one still belongs to this method.
    if (!mQueue->insert(request, 0, false)) {
        DlogFunc(DLOG_ERROR, "Logger: Failed to insert log request");
        delete request;
    }
}

void AsyncLogger::LogBatch(const LogRequest& first) {
    // Held for the whole batch. LogInternal and GetLogCodeParams take the same lock again on this
    // thread, so the mutex has to be a recursive one.
    SqliteLock lock(mLock);
    std::vector<std::unique_ptr<LogRequest>> followers;
    // The first entry counts too, so at most 199 followers join it. Collecting ends at a request
    // of another kind, which keeps its place in the order; the type test also makes the
    // static_cast below valid.
    while (followers.size() + 1 < static_cast<size_t>(kLogBatch)) {
        IRequestInQueue* next = mQueue->takeNextIf(
            [](const IRequestInQueue& request) { return dynamic_cast<const LogRequest*>(&request) != nullptr; });
        if (!next) break;
        followers.emplace_back(static_cast<LogRequest*>(next));
    }
    std::vector<const LogRequest*> entries{&first};
    for (const auto& follower : followers) entries.push_back(follower.get());

    // A lone entry needs no transaction, since its insert commits by itself. The same happens to
    // each entry of a larger batch if the transaction cannot be begun.
    std::unique_ptr<SqliteTransaction> transaction;
    if (entries.size() > 1)
        traced("log batch begin", [&] { transaction.reset(new SqliteTransaction(mConnection)); });
    // Rows in the open transaction, which a rollback would take back.
    std::vector<const LogRequest*> uncommitted;
    // Goes through store rather than log, because the sinks cannot be rolled back and would show
    // the entries twice.
    auto storeAgain = [&] {
        for (const LogRequest* entry : uncommitted) entry->store();
        uncommitted.clear();
    };
    for (const LogRequest* entry : entries) {
        const bool stored = entry->log();
        if (!transaction) continue;
        // Say the third of four inserts fails and SQLite rolls back: the first two are stored
        // again, the third is counted as lost, and the fourth is stored outside a transaction. An
        // insert that fails without ending the transaction costs just its own entry.
        if (!transaction->active()) {
            // An error rolled the batch back: the rest go one by one.
            transaction.reset();
            storeAgain();
        } else if (stored) {
            uncommitted.push_back(entry);
        }
    }
    if (transaction && !traced("log batch commit", [&] { transaction->commit(); })) storeAgain();
}

// The sinks get the entry whatever its severity; the minimum severity applies to the table alone.
// A code that cannot be looked up keeps the values set here: topic 0, severity 7 and an empty
// message.
bool AsyncLogger::LogInternal(int code, const std::string& username, const std::string& details,
                              long long time, const std::string& source,
                              E_LogSourceType sourceType) {
    SqliteLock lock(mLock);
    E_LogTopic topic = 0;
    E_LogSeverity severity = 7;
    std::string message;
    GetLogCodeParams(code, topic, severity, message);
    if (code < LOG_CODE_ERROR || code > LOG_CODE_DEBUG)
        DlogFunc(DLOG_INFO, "%s %s (%d)", message.c_str(), details.c_str(), code);
    for (LogWriter* writer : mWriters) {
        // A failing sink must not cost the entry, nor the batch it is in.
        try {
            writer->writeEntry(code, topic, severity, message, username, details, time, source,
                               sourceType);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "Logger: a log sink failed on entry %d: %s", code, e.what());
        }
    }
    return storeWithSeverity(severity, code, username, details, time, source, sourceType);
}

// Writes the table row only, with no trace line and no call to the sinks, so an entry can be
// stored a second time without being shown again.
bool AsyncLogger::StoreLog(int code, const std::string& username, const std::string& details,
                           long long time, const std::string& source, E_LogSourceType sourceType) {
    return storeWithSeverity(GetLogSeverity(code), code, username, details, time, source, sourceType);
}

bool AsyncLogger::storeWithSeverity(E_LogSeverity severity, int code, const std::string& username,
                                    const std::string& details, long long time, const std::string& source,
                                    E_LogSourceType sourceType) {
    // A larger number is less severe. With the default minimum of 6, severities up to 6 are stored
    // and 7 is not, so entries with an unknown code stay out of the table. A filtered entry is not
    // counted as lost.
    if (GetMinSeverity() < severity) return false;
    std::string sourceTypeName;
    enumString("LogSourceType", sourceType, sourceTypeName);
    try {
        // Throws when the statement is missing, so an entry that arrives without a usable insert
        // statement is counted as lost like any failed insert.
        StatementUse insert(mInsertLog, "mInsertLog");
        insert->bind(1, time).bind(2, code).bind(3, username).bind(4, details).bind(5, source).bind(6, sourceTypeName);
        insert->run();
        return true;
    } catch (const Exception& e) {
        // The entry is lost: count it and say so where an operator looks.
        ++mFailedInserts;
        DlogFunc(DLOG_ERROR, "Logger: entry %d not stored (%llu lost so far): %s", code,
                 static_cast<unsigned long long>(mFailedInserts.load()), e.what());
        return false;
    }
}

// True means that the job was queued, not that anything has been deleted yet.
bool AsyncLogger::DeleteOldLogs(int keepSeconds) {
    DeleteOldLogsRequest* request = new DeleteOldLogsRequest(this, keepSeconds);
    if (mQueue->insert(request, 0, false)) return true;
    DlogFunc(DLOG_ERROR, "Logger: Failed to insert DeleteOldLogs request");
    delete request;
    return false;
}

void AsyncLogger::DeleteLogsInternal(int keepSeconds) {
    // Fixed once for the whole run, so rows that age past the limit meanwhile wait for the next
    // one. At time 1000000 with keepSeconds 86400 the cutoff is 913600, and a row of exactly that
    // time stays.
    const long long cutoff = static_cast<long long>(rs_calendar_time()) - keepSeconds;
    for (;;) {
        int oldRows = 0;
        {
            // Taken anew for each batch and released before the pause, so other users of the
            // database get in between.
            SqliteLock lock(mLock);
            long long maxOldId = 0;
            bool ok = traced("retention", [&] {
                StatementUse query(mQueryAscLogId, "mQueryAscLogId");
                query->bind(1, kRetentionBatch).bind(2, cutoff);
                while (query->step()) {
                    ++oldRows;
                    long long id = query->columnInt64(0);
                    if (id > maxOldId) maxOldId = id;
                }
                // The query returned the lowest ids among the old rows, so deleting old rows up to
                // the highest of them removes just this batch. Without old rows maxOldId stays 0
                // and the delete finds nothing.
                StatementUse remove(mDeleteByLogId, "mDeleteByLogId");
                remove->bind(1, maxOldId).bind(2, cutoff);
                remove->run();
            });
            // Retried with the next retention run rather than spinning here.
            if (!ok) return;
        }
        // A short batch was the last: 1200 old rows go as 500, 500 and 200, with two pauses.
        // Exactly 1000 rows take a third, empty round to find the end.
        if (oldRows < kRetentionBatch) return;
        rs_wait_uptime(kRetentionPauseSeconds);
    }
}

void AsyncLogger::prepareStatement(const std::string& sql, const std::string& suffix,
                                   std::unique_ptr<SqliteStatement>& statement, const char* name) {
    // Dropped first, so a failed prepare leaves no statement rather than the one for the previous
    // prefix. The failure is traced and the remaining statements are still prepared.
    statement.reset();
    traced(name, [&] { statement.reset(new SqliteStatement(mConnection, sql + suffix)); });
}

void AsyncLogger::InitStatements(std::string prefix) {
    SqliteLock lock(mLock);
    // The cached rows came through the earlier statements, so they are read again with the new
    // ones.
    mLogCodes.clear();
    prepareStatement("INSERT INTO " + prefix +
                         "logs (time,code,username,details,source,source_type) VALUES "
                         "(?1,?2,?3,?4,?5,?6);",
                     "", mInsertLog, "mInsertLog");
    prepareStatement("SELECT topic, severity, message FROM logcodes WHERE code = ?1;", "",
                     mGetLogCodeDetails, "mGetLogCodeDetails");
    prepareStatement("INSERT INTO " + prefix + "agents (hostname,dbid,logid) VALUES (?1,?2,?3);",
                     "", mUpdateAgentDbId, "mUpdateAgentDbId");
    prepareStatement("SELECT dbid,logid FROM " + prefix + "agents WHERE hostname = ?1;", "",
                     mGetAgentDbId, "mGetAgentDbId");
    // Only rows older than the cutoff (?2): younger ones between old ids stay.
    prepareStatement(
        "SELECT id,time FROM " + prefix + "logs WHERE time < ?2 ORDER BY id ASC LIMIT ?1 ;", "",
        mQueryAscLogId, "mQueryAscLogId");
    prepareStatement("DELETE FROM " + prefix + "logs WHERE id <= ?1 AND time < ?2;", "",
                     mDeleteByLogId, "mDeleteByLogId");
}

// Takes no lock, unlike InitStatements. The worker must be idle or stopped, as after stopAndWait,
// or the caller must hold the log-database lock; otherwise a statement could vanish while in use.
void AsyncLogger::TermStatements() {
    mInsertLog.reset();
    mGetLogCodeDetails.reset();
    mUpdateAgentDbId.reset();
    mGetAgentDbId.reset();
    mQueryAscLogId.reset();
    mDeleteByLogId.reset();
}

// Answers false, with the three outputs untouched, when the code has no row or the look-up fails;
// callers therefore set defaults first. A miss is not cached, so a row added later is found by the
// next entry with that code.
bool AsyncLogger::GetLogCodeParams(int code, E_LogTopic& topic, E_LogSeverity& severity,
                                   std::string& message) {
    SqliteLock lock(mLock);
    auto known = mLogCodes.find(code);
    if (known == mLogCodes.end()) {
        traced("log code look-up", [&] {
            StatementUse query(mGetLogCodeDetails, "mGetLogCodeDetails");
            query->bind(1, code);
            if (!query->step()) return;
            LogCodeParams params{query->columnInt(0), query->columnInt(1), query->columnText(2)};
            known = mLogCodes.emplace(code, std::move(params)).first;
        });
        if (known == mLogCodes.end()) return false;
    }
    topic = known->second.topic;
    severity = known->second.severity;
    message = known->second.message;
    return true;
}

E_LogSeverity AsyncLogger::GetLogSeverity(int code) {
    E_LogTopic topic = 0;
    E_LogSeverity severity = 7;
    std::string message;
    GetLogCodeParams(code, topic, severity, message);
    return severity;
}

// The severity has its own mutex, so changing it does not wait for a batch that holds the database
// lock.
void AsyncLogger::SetMinSeverity(E_LogSeverity severity) {
    std::lock_guard<std::mutex> guard(mSeverityMutex);
    mMinSeverity = severity;
}

E_LogSeverity AsyncLogger::GetMinSeverity() {
    std::lock_guard<std::mutex> guard(mSeverityMutex);
    return mMinSeverity;
}

RequestBuildAgentQuery* AsyncLogger::AddLogIdToAgentQueryRequest(CmdResponseIface* answer,
                                                                 const std::string& hostname,
                                                                 DataSet parameters) {
    RequestBuildAgentQuery* request =
        new RequestBuildAgentQuery(answer, this, hostname, parameters);
    std::unique_ptr<RequestOnGoing> item(new RequestOnGoing(request));
    // The item is released to the queue only after it was accepted. A refused one is destroyed on
    // return, so the command is aborted before that.
    if (!mQueue->insert(item.get(), 0, false)) {
        DlogFunc(DLOG_ERROR, "Logger: Failed to insert agent query request");
        // Dropped unanswered: the host asks again.
        request->abortCommand();
        return nullptr;
    }
    item.release();
    return request;
}

void AsyncLogger::AddUpdateAgentDbIdRequest(const std::string& hostname, int dbid, int logid) {
    std::unique_ptr<Request_UpdateAgentDbId> request(
        new Request_UpdateAgentDbId(this, hostname, dbid, logid));
    if (mQueue->insert(request.get(), 0, false))
        request.release();
    else
        DlogFunc(DLOG_ERROR, "Logger: Failed to insert agent db id update");
}

// A failed look-up is traced but answers nothing, so to the caller it looks like a host without a
// row. Both values should be set to a default beforehand.
void AsyncLogger::GetAgentDbId(const std::string& hostname, int& dbid, int& logid) {
    SqliteLock lock(mLock);
    traced("agent id look-up", [&] {
        StatementUse query(mGetAgentDbId, "mGetAgentDbId");
        query->bind(1, hostname);
        if (!query->step()) return;
        dbid = query->columnInt(0);
        logid = query->columnInt(1);
    });
}

void AsyncLogger::UpdateAgentDbId(const std::string& hostname, const int& dbid, const int& logid) {
    SqliteLock lock(mLock);
    traced("agent id update", [&] {
        StatementUse insert(mUpdateAgentDbId, "mUpdateAgentDbId");
        insert->bind(1, hostname).bind(2, dbid).bind(3, logid);
        insert->run();
    });
}

// Takes ownership of the sink, which ClearWriters deletes. LogInternal walks this list under the
// database lock, which is not taken here, so the caller must make sure that no entry is being
// logged meanwhile.
std::list<LogWriter*>::iterator AsyncLogger::AddWriter(LogWriter* writer) {
    return mWriters.insert(mWriters.end(), writer);
}

// Iterators from AddWriter are invalid afterwards.
void AsyncLogger::ClearWriters() {
    for (LogWriter* writer : mWriters) delete writer;
    mWriters.clear();
}
