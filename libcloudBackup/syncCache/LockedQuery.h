#pragma once
// One use of a statement from a connection's table under its owner's
// recursive lock: binds and steps with SQLite's failures sent to the
// connection's handleError (which raises with the given message, built
// only then), and
// leaves the statement reset with cleared bindings and the lock released
// however the use ends, unless the statement was handed over to an
// iterator, which then keeps both. The statement starts reset, since a
// forgotten iterator may have left it mid-way.
#include "common/FileUniqueId.h"
#include "common/SqliteStatement.h"

#include <memory>
#include <mutex>
#include <string>

class SyncCacheBase;

class LockedQuery {
public:
    LockedQuery(SyncCacheBase& connection, std::recursive_mutex& mutex, int id);
    ~LockedQuery();
    LockedQuery(const LockedQuery&) = delete;
    LockedQuery& operator=(const LockedQuery&) = delete;

    void bind(int index, long long value, const char* failure);
    void bind(int index, const std::string& text, const char* failure);
    // The file-system id bytes of the identity, as a blob (empty, not NULL,
    // without bytes).
    void bindFsId(int index, const FileUniqueId& id, const char* failure);
    // True with a row; false at the end; raises on a failure.
    bool step(const char* failure);
    SqliteStatement& row() { return mStatement; }

    // Hands the bound statement and the lock to a new iterator of the
    // connection, built as Iterator(folderId, statement, &mutex, connection).
    template <class Iterator>
    std::unique_ptr<Iterator> handOver(long long folderId) {
        auto iterator = std::make_unique<Iterator>(folderId, mStatement, &mMutex, mConnection);
        mHandedOver = true;
        return iterator;
    }

private:
    static SqliteStatement& lockAndFetch(SyncCacheBase& connection, std::recursive_mutex& mutex, int id);

    SyncCacheBase& mConnection;
    std::recursive_mutex& mMutex;
    SqliteStatement& mStatement;
    bool mHandedOver = false;
};
