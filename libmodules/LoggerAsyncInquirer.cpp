#include "libmodules/LoggerAsyncInquirer.h"

#include "common/DetailString.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/Schema.h"
#include "libagent/TimeLogger.h"
#include "libmodules/HandleSqlCorruptRequest.h"
#include "libmodules/Logger.h"
#include "libmodules/Logger_SqliteHelper.h"
#include "libmodules/SqlDoer.h"

#include <map>
#include <vector>

namespace {

// Sort keys a query may name, and the column each stands for. Anything else
// fails the query instead of reaching the statement text.
const std::map<std::string, std::string>& sortColumns() {
    static const std::map<std::string, std::string> columns = {
        {"id", "id"},
        {"time", "time"},
        {"topic", "topic"},
        {"severity", "severity"},
        {"code", "logcodes.code"},
        {"msg", "message"},
        {"message", "message"},
        {"username", "username"},
        {"details", "details"},
        {"source", "source"},
        {"source_type", "source_type"},
    };
    return columns;
}

// The LIKE pattern that finds "field:value" literally: the value is in
// its stored (escaped) form and LIKE's own wildcards are escaped with "\".
std::string likePattern(const std::string& field, const std::string& value) {
    const std::string literal = field + ":" + escapeDetailValue(value);
    std::string pattern = "%";
    for (char c : literal) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// A bound value of a built statement.
struct Binding {
    bool isText;
    long long number;
    std::string text;
};

Binding number(long long n) {
    return Binding{false, n, std::string()};
}
Binding text(const std::string& t) {
    return Binding{true, 0, t};
}

}  // namespace

LoggerAsyncInquirer::LoggerAsyncInquirer(Logger* logger, const std::string& databaseName,
                                         const std::string& path)
    : mLogger(logger), mPrefix(databaseName.empty() ? "" : databaseName + ".") {
    int rc = sqlite3_open_v2(
        logger->getMemDbUri().c_str(), &mDB,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_SHAREDCACHE,
        nullptr);
    if (rc != SQLITE_OK) {
        DlogFunc(DLOG_DEBUG, "LoggerAsyncInquirer::open log failed, Error %d: %s", rc,
                 sqlite_err_str(rc));
        sqlite3_close_v2(mDB);
        mDB = nullptr;
    } else {
        if (!databaseName.empty()) {
            Logger_SqliteHelper helper("LoggerAsyncInquirer", mDB, databaseName, path);
            helper.attach_and_set_pragmas();
            helper.setPragma("read_uncommitted = true");
        } else {
            // The shared cache locks tables: a reader without this would make
            // the writer's inserts fail (and the entries be lost) mid-query.
            SqlDoer("LoggerAsyncInquirer", mDB).execute("PRAGMA read_uncommitted = true;");
        }
        InitStatements(mPrefix);
    }
    mQueue = new RequestHandler();
}

LoggerAsyncInquirer::~LoggerAsyncInquirer() {
    delete mQueue;
    TermStatements();
    if (mDB) sqlite3_close_v2(mDB);
}

void LoggerAsyncInquirer::prepareStatement(const std::string& sql, const std::string& suffix,
                                           sqlite3_stmt*& statement, const char* name) {
    std::string full = sql + suffix;
    int rc = sqlite3_prepare_v2(mDB, full.c_str(), -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        DlogFunc(DLOG_DEBUG, "LoggerAsyncInquirer::prepareStatement - failed building %s Error:%d",
                 name, rc);
}

std::string LoggerAsyncInquirer::selectHead() const {
    return "SELECT id,time,topic,severity,logcodes.code,message,username,details,source,"
           "source_type FROM " +
           mPrefix + "logs,logcodes WHERE " + mPrefix + "logs.code=logcodes.code ";
}

void LoggerAsyncInquirer::InitStatements(const std::string& prefix) {
    mPrefix = prefix;
    const std::string head = selectHead();
    prepareStatement(head,
                     " AND topic = ?1 AND severity <= ?2 AND id >= ?3 AND time >= ?4 ORDER BY id "
                     "DESC LIMIT ?5 ;",
                     mQueryDescTopicStmt, "mQueryDescTopicStmt");
    prepareStatement(head,
                     " AND severity <= ?1 AND id >= ?2 AND time >= ?3 ORDER BY id DESC LIMIT ?4 ;",
                     mQueryDescStmt, "mQueryDescStmt");
    prepareStatement(head,
                     " AND severity <= ?1 AND id >= ?2 AND time >= ?3 ORDER BY id ASC LIMIT ?4 ;",
                     mQueryAscStmt, "mQueryAscStmt");
    prepareStatement(head,
                     " AND topic = ?1 AND severity <= ?2 AND id >= ?3 AND time >= ?4 ORDER BY id "
                     "ASC LIMIT ?5 ;",
                     mQueryAscTopicStmt, "mQueryAscTopicStmt");
}

void LoggerAsyncInquirer::TermStatements() {
    for (sqlite3_stmt** statement :
         {&mQueryDescTopicStmt, &mQueryDescStmt, &mQueryAscStmt, &mQueryAscTopicStmt}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
}

bool LoggerAsyncInquirer::AddQueryRequest(RequestOnGoing* request) {
    return mQueue && mQueue->insert(request, 0, false);
}

DataSet LoggerAsyncInquirer::Query(LogQueryParams& params) {
    std::lock_guard<std::mutex> guard(mStatementMutex);
    const long long oldest = static_cast<long long>(rs_calendar_time()) -
                             static_cast<long long>(params.maxAgeInDays) * 86400;
    bool built = !params.sortBy.empty() || params.startFrom != 0 || params.sourceType != 0 ||
                 (!params.detailsField.empty() && !params.detailsVal.empty()) ||
                 !params.sources.empty();
    if (built) return BasicQuery(params, oldest);
    sqlite3_stmt* statement = params.topic != 0
                                  ? (params.descOrder ? mQueryDescTopicStmt : mQueryAscTopicStmt)
                                  : (params.descOrder ? mQueryDescStmt : mQueryAscStmt);
    return QueryPreparedStatement(statement, params, oldest);
}

DataSet LoggerAsyncInquirer::QueryPreparedStatement(sqlite3_stmt* statement, LogQueryParams& params,
                                                    long long oldest) {
    if (!statement)
        throw Exception(StringUtils::formatString(0, "Error during log query: %s",
                                                  sqlite_err_str(SQLITE_MISUSE)));
    int index = 1;
    if (params.topic != 0) sqlite3_bind_int64(statement, index++, params.topic);
    sqlite3_bind_int64(statement, index++, params.minSeverity);
    sqlite3_bind_int64(statement, index++, params.minID);
    sqlite3_bind_int64(statement, index++, oldest);
    sqlite3_bind_int64(
        statement, index++,
        params.countLimit == -1 ? -1 : static_cast<long long>(params.countLimit) + 1);
    DataSet result(DataSet::OBJ);
    try {
        QueryInternal(statement, params.countLimit, result);
    } catch (...) {
        sqlite3_clear_bindings(statement);
        sqlite3_reset(statement);
        throw;
    }
    sqlite3_clear_bindings(statement);
    sqlite3_reset(statement);
    return result;
}

DataSet LoggerAsyncInquirer::BasicQuery(LogQueryParams& params, long long oldest) {
    std::string sql = selectHead();
    std::vector<Binding> bindings;
    if (params.topic != 0) {
        sql += " AND topic = ?";
        bindings.push_back(number(params.topic));
    }
    sql += " AND severity <= ?";
    bindings.push_back(number(static_cast<int>(params.minSeverity)));
    sql += " AND id >= ?";
    bindings.push_back(number(params.minID));
    sql += " AND time >= ?";
    bindings.push_back(number(oldest));
    if (!params.detailsField.empty() && !params.detailsVal.empty()) {
        sql += " AND details LIKE ? ESCAPE '\\'";
        bindings.push_back(text(likePattern(params.detailsField, params.detailsVal)));
    }
    if (params.sourceType != 0) {
        sql += " AND source_type = ?";
        bindings.push_back(text(enumString("LogSourceType", static_cast<int>(params.sourceType))));
    }
    if (!params.sources.empty()) {
        sql += " AND source IN (";
        for (size_t i = 0; i < params.sources.size(); ++i) {
            sql += i ? ",?" : "?";
            bindings.push_back(text(params.sources[i]));
        }
        sql += ")";
    }
    sql += " ORDER BY ";
    for (const LogQueryParams::SortKey& key : params.sortBy) {
        auto column = sortColumns().find(key.column);
        if (column == sortColumns().end())
            throw Exception("Error creating log query: no such column: " + key.column);
        sql += column->second + (key.ascending ? " ASC ," : " DESC ,");
    }
    sql += params.descOrder ? " id DESC" : " id ASC";
    sql += " LIMIT ? OFFSET ? ;";
    bindings.push_back(number(params.countLimit == -1 ? -1 : params.countLimit + 1LL));
    bindings.push_back(number(params.startFrom));

    sqlite3_stmt* statement = nullptr;
    int rc = mDB ? sqlite3_prepare_v2(mDB, sql.c_str(), -1, &statement, nullptr) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        std::string why = mDB ? sqlite3_errmsg(mDB) : sqlite_err_str(rc);
        sqlite3_finalize(statement);
        throw Exception("Error creating log query: " + why);
    }
    int index = 1;
    for (const Binding& binding : bindings) {
        if (binding.isText)
            sqlite3_bind_text(statement, index++, binding.text.c_str(),
                              static_cast<int>(binding.text.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_int64(statement, index++, binding.number);
    }
    DataSet result(DataSet::OBJ);
    try {
        QueryInternal(statement, params.countLimit, result);
    } catch (...) {
        sqlite3_finalize(statement);
        throw;
    }
    sqlite3_finalize(statement);
    return result;
}

void LoggerAsyncInquirer::QueryInternal(sqlite3_stmt* statement, int countLimit, DataSet& result) {
    DataSet list(DataSet::LIST);
    bool hasMore = false;
    int rc = RunQuery(statement, countLimit, list, hasMore);
    if (rc == SQLITE_OK || rc == SQLITE_DONE) {
        result.set("hasMore", DataSet(hasMore));
        result.set("logs", list);
        return;
    }
    if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
        DlogFunc(DLOG_DEBUG, "LoggerAsyncInquirer::QueryInternal - corrupted db");
        mLogger->postToMainLoop(new HandleSqlCorruptRequest(mLogger));
    }
    throw Exception(StringUtils::formatString(0, "Error during log query: %s", sqlite_err_str(rc)));
}

int LoggerAsyncInquirer::RunQuery(sqlite3_stmt* statement, int countLimit, DataSet& list,
                                  bool& hasMore) {
    TimeLogger timer("LoggerAsyncInquirer::RunQuery", "Total run time", kQueryBudgetMs);
    int count = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (countLimit != -1) {
            // The statements fetch one row past the limit: its presence is
            // what tells that more entries exist.
            if (++count > countLimit) {
                hasMore = countLimit > 0;
                return SQLITE_OK;
            }
        }
        DataSet entry = getDataSetFromLog(statement);
        if (entry != DataSet::NullDataSet) list.add(entry, -1, true);
        if (timer.CheckTime_Total()) {
            hasMore = true;
            return SQLITE_OK;
        }
    }
    return rc;
}

DataSet LoggerAsyncInquirer::getDataSetFromLog(sqlite3_stmt* statement) {
    int code = sqlite3_column_int(statement, 4);
    DataSet entry = mLogger->GetLogTemplate(code);
    if (entry == DataSet::NullDataSet) return entry;
    entry.set("id", DataSet(static_cast<long long>(sqlite3_column_int64(statement, 0))));
    entry.set(
        "time",
        DataSet(
            tDateTime(static_cast<long>(sqlite3_column_int64(statement, 1))).strVal(true).c_str()));
    const unsigned char* username = sqlite3_column_text(statement, 6);
    entry.set("username", DataSet(username ? reinterpret_cast<const char*>(username) : ""));
    mLogger->AddDetails(code, entry, sqlite3_column_text(statement, 7));
    const unsigned char* source = sqlite3_column_text(statement, 8);
    entry.set("source", DataSet(source ? reinterpret_cast<const char*>(source) : ""));
    return entry;
}
