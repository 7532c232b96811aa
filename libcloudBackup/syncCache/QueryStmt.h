#pragma once
// One prepared statement of a sync cache connection, with its name (for
// messages) and the query-plan line expected of it, which validate()
// compares with SQLite's own plan as a diagnostic. The connection is
// borrowed and must outlive the statement; used under its owner's lock.
#include "common/SqliteStatement.h"

#include <sqlite3.h>

#include <memory>
#include <string>

class QueryStmt {
public:
    // Binds sample values before the plan is asked for.
    using SampleBinder = void (*)(SqliteStatement& explain, const std::string& name);

    // Throws Exception "Failed to create <name> command" when it does not prepare.
    QueryStmt(sqlite3* db, const std::string& name, const std::string& sql, const std::string& expectedPlan = "",
              SampleBinder binder = nullptr);
    virtual ~QueryStmt() = default;
    QueryStmt(const QueryStmt&) = delete;
    QueryStmt& operator=(const QueryStmt&) = delete;

    virtual void bindQuery(SqliteStatement& explain);
    // True without an expected plan.
    virtual bool validate();
    bool validateImpl(const std::string& expectedPlanLine);

    SqliteStatement& stmt() { return *mStatement; }
    const std::string& getName() const { return mName; }
    const std::string& getSql() const { return mSql; }

    // Whether one line of "explain query plan" carries out the expected
    // access: the same SEARCH or SCAN of the same table through the same
    // index (or the integer primary key, or none). Column lists, "COVERING"
    // and the "TABLE" word older SQLite printed are not compared.
    static bool planLineMatches(const std::string& actual, const std::string& expected);

private:
    sqlite3* mDb;
    std::string mName;
    std::string mSql;
    std::string mExpectedPlan;
    SampleBinder mBinder;
    std::unique_ptr<SqliteStatement> mStatement;
};
