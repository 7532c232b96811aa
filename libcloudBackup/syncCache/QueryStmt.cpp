/*
 * Prepares a named statement and, on request, checks that SQLite plans it as expected. For the
 * check, validate() prepares a second statement, the explain form of the same SQL, lets the binder
 * fill it and reads plan rows until one matches. Both lines are first cut down to verb, table and
 * access path. The prepared query itself is not stepped here.
 */
#include "libcloudBackup/syncCache/QueryStmt.h"

#include "common/Dlog.h"
#include "common/Exception.h"

#include <sstream>
#include <vector>

namespace {
struct PlanAccess {
    std::string verb;
    std::string table;
    std::string access;
};

// "SEARCH [TABLE] t USING [COVERING] INDEX i (...)" -> (SEARCH, t, i);
// "... USING INTEGER PRIMARY KEY (...)" -> (..., INTEGER PRIMARY KEY).
PlanAccess accessOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    PlanAccess plan;
    size_t i = 0;
    if (i < words.size()) plan.verb = words[i++];
    if (i < words.size() && words[i] == "TABLE") ++i;
    if (i < words.size()) plan.table = words[i++];
    // Without USING, as in "SCAN files", access stays empty, so a full scan does not match an
    // expected index search. "USING AUTOMATIC COVERING INDEX" leaves it empty too, as the word
    // after USING is not INDEX.
    if (i < words.size() && words[i] == "USING") {
        ++i;
        if (i < words.size() && words[i] == "COVERING") ++i;
        if (i + 1 < words.size() && words[i] == "INDEX") {
            plan.access = words[i + 1];
        } else if (i + 2 < words.size() && words[i] == "INTEGER" && words[i + 1] == "PRIMARY" &&
                   words[i + 2] == "KEY") {
            plan.access = "INTEGER PRIMARY KEY";
        }
    }
    return plan;
}
}  // namespace

QueryStmt::QueryStmt(sqlite3* db, const std::string& name, const std::string& sql, const std::string& expectedPlan,
                     SampleBinder binder)
    : mDb(db), mName(name), mSql(sql), mExpectedPlan(expectedPlan), mBinder(binder) {
    try {
        mStatement = std::make_unique<SqliteStatement>(db, sql);
    } catch (const SqliteException& e) {
        throw Exception("Failed to create " + name + " command", e);
    }
}

void QueryStmt::bindQuery(SqliteStatement& explain) {
    if (mBinder) mBinder(explain, mName);
}

bool QueryStmt::validate() { return mExpectedPlan.empty() || validateImpl(mExpectedPlan); }

bool QueryStmt::validateImpl(const std::string& expectedPlanLine) {
    std::unique_ptr<SqliteStatement> explain;
    try {
        explain = std::make_unique<SqliteStatement>(mDb, "explain query plan " + mSql);
    } catch (const SqliteException&) {
        // A query that cannot be explained throws, while a plan that differs is just logged and
        // answered with false.
        throw Exception("Failed to create validate " + mName + " command", mName);
    }
    bindQuery(*explain);
    while (explain->step()) {
        // Column 3 holds the readable detail of a plan row. One matching row is enough, so the
        // other table accesses of a join go unchecked.
        if (planLineMatches(explain->columnText(3), expectedPlanLine)) return true;
    }
    DlogFunc(DLOG_ERROR, "Validate query %s failed. Expected: %s", mName.c_str(), expectedPlanLine.c_str());
    return false;
}

bool QueryStmt::planLineMatches(const std::string& actual, const std::string& expected) {
    const PlanAccess a = accessOf(actual);
    const PlanAccess e = accessOf(expected);
    return a.verb == e.verb && a.table == e.table && a.access == e.access;
}
