#include "common/SqliteTransaction.h"

#include "common/SqliteStatement.h"

SqliteTransaction::SqliteTransaction(sqlite3* connection) : mConnection(connection) {
    SqliteStatement::execute(mConnection, "BEGIN IMMEDIATE;");
}

SqliteTransaction::~SqliteTransaction() { rollback(); }

bool SqliteTransaction::active() const { return !mEnded && !sqlite3_get_autocommit(mConnection); }

void SqliteTransaction::commit() {
    try {
        SqliteStatement::execute(mConnection, "COMMIT;");
    } catch (const SqliteException&) {
        // A busy COMMIT leaves the transaction open.
        rollback();
        throw;
    }
    mEnded = true;
}

void SqliteTransaction::rollback() {
    // Nothing to report to: the caller already knows the rows are not stored.
    if (active()) sqlite3_exec(mConnection, "ROLLBACK;", nullptr, nullptr, nullptr);
    mEnded = true;
}
