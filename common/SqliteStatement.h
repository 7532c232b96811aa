#pragma once
// One prepared SQLite statement: prepare, bind by position, step, read
// columns, reset; finalized when the object goes. Every result other than
// a row or the end becomes a SqliteException carrying the statement's text
// and sqlite3_errmsg, so no failure passes silently. The connection is
// borrowed and must outlive the statement; like the connection, an object is
// used by one thread at a time (the caller holds the database's lock).
#include "common/Exception.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

// A failed SQLite call; code() is the primary result code (SQLITE_BUSY,
// SQLITE_CONSTRAINT, ...), so callers can tell a busy database from a
// damaged one.
class SqliteException : public Exception {
public:
    SqliteException(int code, const std::string& sql, const std::string& message);
    int code() const { return mCode; }
    // SQLite's own text (sqlite3_errmsg) without the statement.
    const std::string& reason() const { return mReason; }

private:
    int mCode;
    std::string mReason;
};

class SqliteStatement {
public:
    // Throws SqliteException when the text does not prepare.
    SqliteStatement(sqlite3* connection, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Runs texts without parameters or rows (pragmas, table creation,
    // attach), several separated by ";"; throws like a statement.
    static void execute(sqlite3* connection, const std::string& sql);

    // Positions start at 1, as in the SQL (?1, ?2 ...).
    SqliteStatement& bind(int index, int value);
    SqliteStatement& bind(int index, long long value);
    SqliteStatement& bind(int index, const std::string& text);
    // The bytes as a BLOB (an empty one for length 0, never NULL).
    SqliteStatement& bindBlob(int index, const void* bytes, int length);
    SqliteStatement& bindNull(int index);

    // True with a row to read, false at the end.
    bool step();
    // Steps to the end, for statements whose rows are not read.
    void run();

    int columnInt(int index) const;
    long long columnInt64(int index) const;
    // Empty for NULL.
    std::string columnText(int index) const;
    // The bytes of a BLOB (or text) column; empty for NULL.
    std::string columnBlob(int index) const;
    // The same without a copy, valid until the next step, reset or read of
    // the column as another kind.
    std::string_view columnTextView(int index) const;
    std::string_view columnBlobView(int index) const;
    bool columnIsNull(int index) const;
    int columnCount() const;

    // Ready to run again, bindings cleared.
    void reset();

    const std::string& sql() const { return mSql; }

private:
    void check(int rc) const;

    sqlite3* mConnection;
    sqlite3_stmt* mStatement = nullptr;
    std::string mSql;
};
