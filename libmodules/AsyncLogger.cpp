#include "libmodules/AsyncLogger.h"

#include "common/Dlog.h"
#include "common/SocketHelpers.h"
#include "common/Uptime.h"
#include "db/Schema.h"
#include "libagent/RequestOnGoing.h"
#include "libmodules/Logger.h"
#include "libmodules/RequestBuildAgentQuery.h"
#include "libmodules/Request_UpdateAgentDbId.h"
#include "libmodules/SqliteLock.h"

#include <memory>

namespace {

class LogRequest : public IRequestInQueue {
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
        mWriter->LogInternal(mCode, mUsername, mDetails, mTime, mSource, mSourceType);
        return 0;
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

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void finalize(sqlite3_stmt*& statement) {
    sqlite3_finalize(statement);
    statement = nullptr;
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
    if (queued > static_cast<size_t>(kMaxQueued)) return;
    if (!mDeepAuditLogs && code == mLogger->getDeepAuditCode()) return;
    LogRequest* request;
    if (queued > static_cast<size_t>(kMaxQueued - 1))
        request =
            new LogRequest(this, LOG_CODE_ERROR, username,
                           "Logger queue is full. some logs may be lost", time, source, sourceType);
    else
        request = new LogRequest(this, code, username, details, time, source, sourceType);
    if (!mQueue->insert(request, 0, false)) {
        DlogFunc(DLOG_ERROR, "Logger: Failed to insert log request");
        delete request;
    }
}

void AsyncLogger::LogInternal(int code, const std::string& username, const std::string& details,
                              long long time, const std::string& source,
                              E_LogSourceType sourceType) {
    SqliteLock lock(mLock);
    E_LogTopic topic = 0;
    E_LogSeverity severity = 7;
    std::string message;
    GetLogCodeParams(code, topic, severity, message);
    if (code < LOG_CODE_ERROR || code > LOG_CODE_DEBUG)
        DlogFunc(DLOG_INFO, "%s %s (%d)", message.c_str(), details.c_str(), code);
    for (LogWriter* writer : mWriters)
        writer->writeEntry(code, topic, severity, message, username, details, time, source,
                           sourceType);
    StoreLog(code, username, details, time, source, sourceType);
}

void AsyncLogger::StoreLog(int code, const std::string& username, const std::string& details,
                           long long time, const std::string& source, E_LogSourceType sourceType) {
    E_LogSeverity minSeverity = GetMinSeverity();
    if (minSeverity < GetLogSeverity(code)) return;
    std::string sourceTypeName;
    enumString("LogSourceType", sourceType, sourceTypeName);
    sqlite3_bind_int64(mInsertLog, 1, time);
    sqlite3_bind_int(mInsertLog, 2, code);
    bindText(mInsertLog, 3, username);
    bindText(mInsertLog, 4, details);
    bindText(mInsertLog, 5, source);
    bindText(mInsertLog, 6, sourceTypeName);
    sqlite3_step(mInsertLog);
    sqlite3_clear_bindings(mInsertLog);
    sqlite3_reset(mInsertLog);
}

bool AsyncLogger::DeleteOldLogs(int keepSeconds) {
    DeleteOldLogsRequest* request = new DeleteOldLogsRequest(this, keepSeconds);
    if (mQueue->insert(request, 0, false)) return true;
    DlogFunc(DLOG_ERROR, "Logger: Failed to insert DeleteOldLogs request");
    delete request;
    return false;
}

void AsyncLogger::DeleteLogsInternal(int keepSeconds) {
    const long long cutoff = static_cast<long long>(rs_calendar_time()) - keepSeconds;
    for (;;) {
        int oldRows = 0;
        {
            SqliteLock lock(mLock);
            long long maxOldId = 0;
            sqlite3_bind_int(mQueryAscLogId, 1, kRetentionBatch);
            sqlite3_bind_int64(mQueryAscLogId, 2, cutoff);
            while (sqlite3_step(mQueryAscLogId) == SQLITE_ROW) {
                ++oldRows;
                long long id = sqlite3_column_int64(mQueryAscLogId, 0);
                if (id > maxOldId) maxOldId = id;
            }
            sqlite3_clear_bindings(mQueryAscLogId);
            sqlite3_reset(mQueryAscLogId);
            sqlite3_bind_int64(mDeleteByLogId, 1, maxOldId);
            sqlite3_bind_int64(mDeleteByLogId, 2, cutoff);
            sqlite3_step(mDeleteByLogId);
            sqlite3_clear_bindings(mDeleteByLogId);
            sqlite3_reset(mDeleteByLogId);
        }
        if (oldRows < kRetentionBatch) return;
        ZVSleep(mRetentionPauseMs);
    }
}

void AsyncLogger::prepareStatement(const std::string& sql, const std::string& suffix,
                                   sqlite3_stmt*& statement, const char* name) {
    std::string text = sql + suffix;
    int rc = sqlite3_prepare_v2(mConnection, text.c_str(), -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        DlogFunc(DLOG_DEBUG, "AsncLogger writer::prepareStatement - failed building %s Error:%d",
                 name, rc);
}

void AsyncLogger::InitStatements(std::string prefix) {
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

void AsyncLogger::TermStatements() {
    finalize(mInsertLog);
    finalize(mGetLogCodeDetails);
    finalize(mUpdateAgentDbId);
    finalize(mGetAgentDbId);
    finalize(mQueryAscLogId);
    finalize(mDeleteByLogId);
}

bool AsyncLogger::GetLogCodeParams(int code, E_LogTopic& topic, E_LogSeverity& severity,
                                   std::string& message) {
    SqliteLock lock(mLock);
    sqlite3_bind_int(mGetLogCodeDetails, 1, code);
    bool found = sqlite3_step(mGetLogCodeDetails) == SQLITE_ROW;
    if (found) {
        topic = sqlite3_column_int(mGetLogCodeDetails, 0);
        severity = sqlite3_column_int(mGetLogCodeDetails, 1);
        const unsigned char* text = sqlite3_column_text(mGetLogCodeDetails, 2);
        message = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_clear_bindings(mGetLogCodeDetails);
    sqlite3_reset(mGetLogCodeDetails);
    return found;
}

E_LogSeverity AsyncLogger::GetLogSeverity(int code) {
    E_LogTopic topic = 0;
    E_LogSeverity severity = 7;
    std::string message;
    GetLogCodeParams(code, topic, severity, message);
    return severity;
}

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

void AsyncLogger::GetAgentDbId(const std::string& hostname, int& dbid, int& logid) {
    SqliteLock lock(mLock);
    bindText(mGetAgentDbId, 1, hostname);
    if (sqlite3_step(mGetAgentDbId) == SQLITE_ROW) {
        dbid = sqlite3_column_int(mGetAgentDbId, 0);
        logid = sqlite3_column_int(mGetAgentDbId, 1);
    }
    sqlite3_clear_bindings(mGetAgentDbId);
    sqlite3_reset(mGetAgentDbId);
}

void AsyncLogger::UpdateAgentDbId(const std::string& hostname, const int& dbid, const int& logid) {
    SqliteLock lock(mLock);
    bindText(mUpdateAgentDbId, 1, hostname);
    sqlite3_bind_int(mUpdateAgentDbId, 2, dbid);
    sqlite3_bind_int(mUpdateAgentDbId, 3, logid);
    sqlite3_step(mUpdateAgentDbId);
    sqlite3_clear_bindings(mUpdateAgentDbId);
    sqlite3_reset(mUpdateAgentDbId);
}

std::list<LogWriter*>::iterator AsyncLogger::AddWriter(LogWriter* writer) {
    return mWriters.insert(mWriters.end(), writer);
}

void AsyncLogger::ClearWriters() {
    for (LogWriter* writer : mWriters) delete writer;
    mWriters.clear();
}
