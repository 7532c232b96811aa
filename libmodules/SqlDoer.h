#pragma once
// Runs one-off SQL texts of the event log (table creation, pragmas, attach,
// detach) on a connection it does not own through SqliteStatement, and
// traces their failures at error level.
// No lock: the caller runs it under the log-database lock or on a
// connection only its thread uses.
#include <sqlite3.h>

#include <initializer_list>
#include <string>

class SqliteException;

class SqlDoer {
public:
    SqlDoer(const std::string& name, sqlite3* connection);

    // 0 on success; 1 (traced) on failure, the primary code kept as the
    // last error.
    int execute(const std::string& sql);
    // Binds each text to ?1, ?2 ... in order and steps the statement to the
    // end; same result and trace as execute. For statements that carry
    // outside texts.
    int executeBound(const std::string& sql, const std::initializer_list<std::string>& texts);
    int getLastError() const { return mLastError; }

private:
    int fail(const std::string& sql, const SqliteException& e);

    sqlite3* mConnection;
    std::string mName;
    int mLastError = 0;
};
