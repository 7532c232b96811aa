/*
 * Ties a shared statement to the lock that guards it: the constructor locks, fetches and resets,
 * and the destructor undoes this unless an iterator took over. SQLite failures in between go to
 * the connection's handleError with the caller's message.
 */
#include "libcloudBackup/syncCache/LockedQuery.h"

#include "libcloudBackup/syncCache/SyncCacheBase.h"

SqliteStatement& LockedQuery::lockAndFetch(SyncCacheBase& connection, std::recursive_mutex& mutex, int id) {
    mutex.lock();
    try {
        SqliteStatement& statement = connection.getStmtFromMap(id);
        statement.reset();
        return statement;
    } catch (...) {
        // The destructor does not run for an object whose construction failed, so the lock must be
        // released here.
        mutex.unlock();
        throw;
    }
}

LockedQuery::LockedQuery(SyncCacheBase& connection, std::recursive_mutex& mutex, int id)
    : mConnection(connection), mMutex(mutex), mStatement(lockAndFetch(connection, mutex, id)) {}

LockedQuery::~LockedQuery() {
    if (mHandedOver) return;
    // Reset comes before the unlock, so that no other thread can get the statement while it is
    // still in use.
    mStatement.reset();
    mMutex.unlock();
}

void LockedQuery::bind(int index, long long value, const char* failure) {
    try {
        mStatement.bind(index, value);
    } catch (const SqliteException& e) {
        mConnection.handleError(mStatement, failure, e.code());
    }
}

void LockedQuery::bind(int index, const std::string& text, const char* failure) {
    try {
        mStatement.bind(index, text);
    } catch (const SqliteException& e) {
        mConnection.handleError(mStatement, failure, e.code());
    }
}

void LockedQuery::bindFsId(int index, const FileUniqueId& id, const char* failure) {
    try {
        mStatement.bindBlob(index, id.getFsId(), id.getFsIdLength());
    } catch (const SqliteException& e) {
        mConnection.handleError(mStatement, failure, e.code());
    }
}

bool LockedQuery::step(const char* failure) {
    try {
        return mStatement.step();
    } catch (const SqliteException& e) {
        // handleError has to throw, as this path has no value to return.
        mConnection.handleError(mStatement, failure, e.code());
    }
}
