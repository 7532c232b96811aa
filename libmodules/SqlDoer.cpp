/*
 * Both execute methods turn a SqliteException into a return code, so callers need no try block for
 * it; fail is their shared error path.
 */
#include "libmodules/SqlDoer.h"

#include "common/Dlog.h"
#include "common/SqliteStatement.h"

SqlDoer::SqlDoer(const std::string& name, sqlite3* connection)
    : mConnection(connection), mName(name) {}

int SqlDoer::fail(const std::string& sql, const SqliteException& e) {
    mLastError = e.code();
    DlogFunc(DLOG_ERROR, "SQlite error in %s doing %s", mName.c_str(), sql.c_str());
    DlogFunc(DLOG_ERROR, "SQlite error: %s", e.reason().c_str());
    return 1;
}

int SqlDoer::execute(const std::string& sql) {
    try {
        SqliteStatement::execute(mConnection, sql);
    } catch (const SqliteException& e) {
        return fail(sql, e);
    }
    // Success clears an earlier error, so getLastError speaks of the latest statement only.
    mLastError = SQLITE_OK;
    return 0;
}

int SqlDoer::executeBound(const std::string& sql, const std::initializer_list<std::string>& texts) {
    try {
        SqliteStatement statement(mConnection, sql);
        // SQLite numbers parameters from 1, so the first text goes to ?1.
        int index = 1;
        for (const std::string& text : texts) statement.bind(index++, text);
        statement.run();
    } catch (const SqliteException& e) {
        return fail(sql, e);
    }
    mLastError = SQLITE_OK;
    return 0;
}
