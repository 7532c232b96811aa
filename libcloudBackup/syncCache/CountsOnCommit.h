#pragma once
// Carries the changes of the counter rows of one write connection (files
// waiting for upload, files waiting for download) to the shared counts when
// they commit: inside an open transaction the other connections cannot see
// the rows yet, so a status read then must not count them either; a
// rollback drops the changes. One object per connection, as SQLite keeps
// one commit hook per connection.
// Threads: called by SQLite on the connection's own thread (its triggers
// and hooks), under the writer lock.
#include <sqlite3.h>

class SyncCacheInfo;

class CountsOnCommit {
public:
    enum class Counter { Uploads, Downloads };

    explicit CountsOnCommit(SyncCacheInfo* info) : mInfo(info) {}
    CountsOnCommit(const CountsOnCommit&) = delete;
    CountsOnCommit& operator=(const CountsOnCommit&) = delete;

    // Takes over db's commit and rollback hooks (a handle attached before
    // may be closed already and is not touched).
    void attach(sqlite3* db);
    // Before this object goes: db is the connection's current, open handle.
    void detach(sqlite3* db);
    // A row of counter moved by delta in the current statement.
    void change(Counter counter, int delta);

private:
    struct Pending {
        int uploads = 0;
        int downloads = 0;
    };
    void apply(const Pending& delta);
    static int onCommit(void* self);
    static void onRollback(void* self);

    SyncCacheInfo* const mInfo;
    sqlite3* mDb = nullptr;
    Pending mPending;
};
