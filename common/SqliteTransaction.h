#pragma once
// A write transaction on a borrowed SQLite connection for one scope: BEGIN
// IMMEDIATE when made, ROLLBACK when it goes uncommitted. SQLite itself may
// end it early (a full disk, an I/O error or an interruption roll it back);
// active() tells the caller whether the rows written so far are still in it.
// The caller holds the connection's lock for the object's whole life, so no
// other user of the connection (an ATTACH, a DETACH) finds it open.
#include <sqlite3.h>

class SqliteTransaction {
public:
    // Throws SqliteException when the transaction cannot begin.
    explicit SqliteTransaction(sqlite3* connection);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // False once committed, rolled back, or ended by SQLite.
    bool active() const;
    // Throws SqliteException when COMMIT fails; the transaction is then
    // rolled back, so nothing of it is stored.
    void commit();

private:
    void rollback();

    sqlite3* mConnection;
    bool mEnded = false;
};
