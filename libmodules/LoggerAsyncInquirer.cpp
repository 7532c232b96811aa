/*
 * Answers log queries from a read connection. Query takes one of four prepared statements when
 * topic, severity, id, age, order and count limit are enough, and otherwise lets BasicQuery build
 * the statement text with bound values. Both ways meet in QueryInternal, where RunQuery steps
 * through the rows, getDataSetFromLog turns each into an entry, and the result receives "logs" and
 * "hasMore". The table prefix set at construction or by InitStatements decides which database both
 * kinds of statement read.
 */
#include "libmodules/LoggerAsyncInquirer.h"

#include "common/DetailString.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SqliteStatement.h"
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
    // "code" is qualified because both joined tables have a column of that name; "msg" is a second
    // name for message.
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
    // A literal of path:a_b becomes %path:a\_b%. Without the backslash the _ would match any
    // character, such as the x in path:axb. The backslash itself is escaped too, as BasicQuery
    // names it in its ESCAPE clause.
    for (char c : literal) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// A bound value of a built statement.
struct Binding {
    // Selects which of the two values below is bound; the other keeps its zero or empty filler.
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
        DlogFunc(DLOG_ERROR, "LoggerAsyncInquirer::open log failed, Error %d: %s", rc,
                 sqlite_err_str(rc));
        // SQLite usually hands out a handle even when opening fails, and it must still be closed.
        // The null mDB then makes queries fail with an exception instead of using a dead
        // connection.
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
        // Runs after the attach, because the statements name tables of the attached database and
        // would not prepare before it.
        InitStatements(mPrefix);
    }
    // Created last, so that connection and statements are ready before a request can be queued,
    // and created even after a failed open, so that requests still get an error from Query.
    mQueue = new RequestHandler();
}

LoggerAsyncInquirer::~LoggerAsyncInquirer() {
    // The order matters: the queue's requests use the statements, and the statements belong to the
    // connection. sqlite3_close_v2 would keep the connection alive as long as a statement on it is
    // not finalized.
    delete mQueue;
    TermStatements();
    if (mDB) sqlite3_close_v2(mDB);
}

std::unique_ptr<SqliteStatement> LoggerAsyncInquirer::prepareStatement(const std::string& sql) {
    if (!mDB) return nullptr;
    try {
        return std::make_unique<SqliteStatement>(mDB, sql);
    } catch (const SqliteException& e) {
        DlogFunc(DLOG_ERROR, "LoggerAsyncInquirer: %s\n", e.getFullText().c_str());
        return nullptr;
    }
}

std::string LoggerAsyncInquirer::selectHead() const {
    // The column order is a contract with getDataSetFromLog, which reads by position (code is 4,
    // details 7). The text ends inside the WHERE clause so that callers can append " AND ..."
    // conditions. Rows whose code has no match in logcodes are left out by the join.
    return "SELECT id,time,topic,severity,logcodes.code,message,username,details,source,"
           "source_type FROM " +
           mPrefix + "logs,logcodes WHERE " + mPrefix + "logs.code=logcodes.code ";
}

void LoggerAsyncInquirer::InitStatements(const std::string& prefix) {
    // Kept for BasicQuery as well, so that built statements read the same tables as the prepared
    // ones.
    mPrefix = prefix;
    const std::string head = selectHead();
    // The parameter numbers must follow the binding order in QueryPreparedStatement: topic first
    // if there is one, then severity, id, time and limit. Severity is an upper bound: a
    // minSeverity of 4 lets 0 to 4 through.
    mQueryDescTopicStmt = prepareStatement(
        head + " AND topic = ?1 AND severity <= ?2 AND id >= ?3 AND time >= ?4 ORDER BY id DESC LIMIT ?5 ;");
    mQueryDescStmt =
        prepareStatement(head + " AND severity <= ?1 AND id >= ?2 AND time >= ?3 ORDER BY id DESC LIMIT ?4 ;");
    mQueryAscStmt =
        prepareStatement(head + " AND severity <= ?1 AND id >= ?2 AND time >= ?3 ORDER BY id ASC LIMIT ?4 ;");
    mQueryAscTopicStmt = prepareStatement(
        head + " AND topic = ?1 AND severity <= ?2 AND id >= ?3 AND time >= ?4 ORDER BY id ASC LIMIT ?5 ;");
}

void LoggerAsyncInquirer::TermStatements() {
    // Until InitStatements runs again, queries that need one of these throw; those built by
    // BasicQuery do not depend on them.
    mQueryDescTopicStmt.reset();
    mQueryDescStmt.reset();
    mQueryAscStmt.reset();
    mQueryAscTopicStmt.reset();
}

bool LoggerAsyncInquirer::AddQueryRequest(RequestOnGoing* request) {
    return mQueue && mQueue->insert(request, 0, false);
}

DataSet LoggerAsyncInquirer::Query(LogQueryParams& params) {
    std::lock_guard<std::mutex> guard(mStatementMutex);
    // The age is widened before it is multiplied, since 24856 days in seconds no longer fit into
    // 32 bits.
    const long long oldest = static_cast<long long>(rs_calendar_time()) -
                             static_cast<long long>(params.maxAgeInDays) * 86400;
    // True for whatever the prepared statements cannot express. A details field without a value,
    // or a value without a field, counts as no filter here and in BasicQuery.
    bool built = !params.sortBy.empty() || params.startFrom != 0 || params.sourceType != 0 ||
                 (!params.detailsField.empty() && !params.detailsVal.empty()) ||
                 !params.sources.empty();
    if (built) return BasicQuery(params, oldest);
    // Topic 0 means any topic. QueryPreparedStatement repeats this test when binding, and the two
    // must agree or the values land on the wrong parameters.
    const std::unique_ptr<SqliteStatement>& statement =
        params.topic != 0 ? (params.descOrder ? mQueryDescTopicStmt : mQueryAscTopicStmt)
                          : (params.descOrder ? mQueryDescStmt : mQueryAscStmt);
    return QueryPreparedStatement(statement.get(), params, oldest);
}

DataSet LoggerAsyncInquirer::QueryPreparedStatement(SqliteStatement* statement, LogQueryParams& params,
                                                    long long oldest) {
    if (!statement)
        throw Exception(StringUtils::formatString(0, "Error during log query: %s",
                                                  sqlite_err_str(SQLITE_MISUSE)));
    DataSet result(DataSet::OBJ);
    try {
        int index = 1;
        if (params.topic != 0) statement->bind(index++, static_cast<long long>(params.topic));
        statement->bind(index++, static_cast<long long>(params.minSeverity));
        statement->bind(index++, static_cast<long long>(params.minID));
        statement->bind(index++, oldest);
        // A limit of 50 is bound as 51 for the look-ahead row; -1 stays negative, which SQLite
        // takes as no limit.
        statement->bind(index++, params.countLimit == -1 ? -1LL : params.countLimit + 1LL);
        QueryInternal(*statement, params.countLimit, result);
    } catch (...) {
        // The statement is shared by later queries: left in mid-run it would refuse new bindings
        // and hold its read open. The success path needs the same, because RunQuery may stop
        // before the last row.
        statement->reset();
        throw;
    }
    statement->reset();
    return result;
}

DataSet LoggerAsyncInquirer::BasicQuery(LogQueryParams& params, long long oldest) {
    std::string sql = selectHead();
    // Values are bound by position, so each "?" added to the text needs its binding pushed at the
    // same point, in the same order.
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
        // Compared by its LogSourceType name, not by number, as the column is matched against
        // text.
        bindings.push_back(text(enumString("LogSourceType", static_cast<int>(params.sourceType))));
    }
    if (!params.sources.empty()) {
        sql += " AND source IN (";
        // Three sources give "(?,?,?)".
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
        // Each key leaves a trailing comma, which the id key below always completes: severity
        // ascending with descOrder gives "severity ASC , id DESC". Ending on id also settles ties,
        // so pages cut by OFFSET keep a steady order.
        sql += column->second + (key.ascending ? " ASC ," : " DESC ,");
    }
    sql += params.descOrder ? " id DESC" : " id ASC";
    sql += " LIMIT ? OFFSET ? ;";
    bindings.push_back(number(params.countLimit == -1 ? -1 : params.countLimit + 1LL));
    bindings.push_back(number(params.startFrom));

    if (!mDB) throw Exception(std::string("Error creating log query: ") + sqlite_err_str(SQLITE_MISUSE));
    std::unique_ptr<SqliteStatement> statement;
    try {
        statement = std::make_unique<SqliteStatement>(mDB, sql);
    } catch (const SqliteException& e) {
        throw Exception("Error creating log query: " + e.reason());
    }
    int index = 1;
    for (const Binding& binding : bindings) {
        if (binding.isText)
            statement->bind(index++, binding.text);
        else
            statement->bind(index++, binding.number);
    }
    DataSet result(DataSet::OBJ);
    QueryInternal(*statement, params.countLimit, result);
    return result;
}

void LoggerAsyncInquirer::QueryInternal(SqliteStatement& statement, int countLimit, DataSet& result) {
    DataSet list(DataSet::LIST);
    bool hasMore = false;
    try {
        RunQuery(statement, countLimit, list, hasMore);
    } catch (const SqliteException& e) {
        // Only these two codes mean a damaged file; other errors just fail the query. The repair
        // is posted, not done here, because the caller holds the statement mutex and may be on any
        // thread.
        if (e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB) {
            DlogFunc(DLOG_ERROR, "LoggerAsyncInquirer::QueryInternal - corrupted db");
            mLogger->postToMainLoop(new HandleSqlCorruptRequest(mLogger));
        }
        throw Exception(StringUtils::formatString(0, "Error during log query: %s", sqlite_err_str(e.code())), e);
    }
    result.set("hasMore", DataSet(hasMore));
    result.set("logs", list);
}

void LoggerAsyncInquirer::RunQuery(SqliteStatement& statement, int countLimit, DataSet& list, bool& hasMore) {
    TimeLogger timer("LoggerAsyncInquirer::RunQuery", "Total run time", kQueryBudgetMs);
    int count = 0;
    while (statement.step()) {
        if (countLimit != -1) {
            // The statements fetch one row past the limit: its presence is
            // what tells that more entries exist.
            if (++count > countLimit) {
                // With a limit of 2 the third row ends the loop: two entries are listed and
                // hasMore is true. A limit of 0 gives an empty list and hasMore false.
                hasMore = countLimit > 0;
                return;
            }
        }
        DataSet entry = getDataSetFromLog(statement);
        // A row whose code has no template is skipped but has already counted towards the limit,
        // so the list can be shorter than the limit.
        if (entry != DataSet::NullDataSet) list.add(entry, -1, true);
        // Checked after the row is added, so a slow query still returns what it has. hasMore is
        // then set without knowing whether another row follows.
        if (timer.CheckTime_Total()) {
            hasMore = true;
            return;
        }
    }
}

DataSet LoggerAsyncInquirer::getDataSetFromLog(const SqliteStatement& statement) {
    int code = statement.columnInt(4);
    // The template supplies the entry's class; topic, severity and message of the row are not
    // copied here.
    DataSet entry = mLogger->GetLogTemplate(code);
    if (entry == DataSet::NullDataSet) return entry;
    entry.set("id", DataSet(statement.columnInt64(0)));
    entry.set("time", DataSet(tDateTime(static_cast<long>(statement.columnInt64(1))).strVal(true).c_str()));
    entry.set("username", DataSet(statement.columnText(6).c_str()));
    const std::string details = statement.columnText(7);
    mLogger->AddDetails(code, entry, reinterpret_cast<const unsigned char*>(details.c_str()));
    entry.set("source", DataSet(statement.columnText(8).c_str()));
    return entry;
}
