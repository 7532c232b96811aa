/*
 * Runs SQL through prepared statements and turns SQLite's error codes into exceptions. The
 * constructor compiles the statement, bind fills its parameters, step moves to the next row, and
 * the column calls read that row. Call reset before binding new values, since SQLite refuses a
 * bind on a statement that is midway through its rows. The connection is borrowed and must stay
 * open as long as the statement.
 */
#include "common/SqliteStatement.h"

namespace {
// The connection's message when it belongs to the result, else the code's.
std::string messageFor(sqlite3* connection, int rc) {
    if (connection && sqlite3_errcode(connection) == rc) return sqlite3_errmsg(connection);
    return sqlite3_errstr(rc);
}
}  // namespace

// The mask reduces an extended result code to its primary one: 2067, a unique violation, becomes
// 19, SQLITE_CONSTRAINT.
SqliteException::SqliteException(int code, const std::string& sql, const std::string& message)
    : Exception("SQLite error in \"" + sql + "\": " + message), mCode(code & 0xff), mReason(message) {}

SqliteStatement::SqliteStatement(sqlite3* connection, const std::string& sql) : mConnection(connection), mSql(sql) {
    int rc = sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &mStatement, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the statement is finalized
        // here, after the message has been fetched from the connection.
        std::string message = messageFor(connection, rc);
        sqlite3_finalize(mStatement);
        throw SqliteException(rc, sql, message);
    }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(mStatement); }

void SqliteStatement::execute(sqlite3* connection, const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteException(rc, sql, text);
}

void SqliteStatement::check(int rc) const {
    if (rc != SQLITE_OK) throw SqliteException(rc, mSql, messageFor(mConnection, rc));
}

SqliteStatement& SqliteStatement::bind(int index, int value) {
    check(sqlite3_bind_int(mStatement, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, long long value) {
    check(sqlite3_bind_int64(mStatement, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be gone before step.
    // Parameter indexes start at 1, column indexes at 0.
    check(sqlite3_bind_text(mStatement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bindBlob(int index, const void* bytes, int length) {
    static const char kNoBytes = 0;
    // A null pointer would bind NULL; the static byte makes a zero length an empty blob.
    check(sqlite3_bind_blob(mStatement, index, length > 0 ? bytes : &kNoBytes, length, SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    check(sqlite3_bind_null(mStatement, index));
    return *this;
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(mStatement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement must be usable again after a failure.
    std::string message = messageFor(mConnection, rc);
    // Called after messageFor, since later calls can replace the connection's error. The bindings
    // are kept.
    sqlite3_reset(mStatement);
    throw SqliteException(rc, mSql, message);
}

void SqliteStatement::run() {
    while (step()) {
    }
}

int SqliteStatement::columnInt(int index) const { return sqlite3_column_int(mStatement, index); }

long long SqliteStatement::columnInt64(int index) const { return sqlite3_column_int64(mStatement, index); }

std::string SqliteStatement::columnText(int index) const { return std::string(columnTextView(index)); }

std::string SqliteStatement::columnBlob(int index) const { return std::string(columnBlobView(index)); }

// The view points into SQLite's memory and ends with the next step, reset or destruction;
// columnText copies. NULL reads as empty text, so use columnIsNull to tell them apart.
std::string_view SqliteStatement::columnTextView(int index) const {
    const unsigned char* text = sqlite3_column_text(mStatement, index);
    if (!text) return {};
    // The length is asked for after the text, because fetching the text may convert the value and
    // change its size.
    return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(mStatement, index))};
}

std::string_view SqliteStatement::columnBlobView(int index) const {
    const void* bytes = sqlite3_column_blob(mStatement, index);
    if (!bytes) return {};
    return {static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(mStatement, index))};
}

bool SqliteStatement::columnIsNull(int index) const { return sqlite3_column_type(mStatement, index) == SQLITE_NULL; }

int SqliteStatement::columnCount() const { return sqlite3_column_count(mStatement); }

void SqliteStatement::reset() {
    sqlite3_reset(mStatement);
    // sqlite3_reset alone keeps the old values; clearing makes a parameter not bound again NULL.
    sqlite3_clear_bindings(mStatement);
}
