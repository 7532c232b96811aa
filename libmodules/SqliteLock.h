#pragma once
// Holds an SQLite mutex (the log-database lock) for one scope.
#include <sqlite3.h>

class SqliteLock {
public:
    explicit SqliteLock(sqlite3_mutex* lock) : mLock(lock) { sqlite3_mutex_enter(mLock); }
    ~SqliteLock() { sqlite3_mutex_leave(mLock); }
    SqliteLock(const SqliteLock&) = delete;
    SqliteLock& operator=(const SqliteLock&) = delete;

private:
    sqlite3_mutex* mLock;
};
