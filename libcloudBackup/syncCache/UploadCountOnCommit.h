#pragma once
// Carries the changes of the upload counter rows of one write connection to
// the shared count of files waiting for upload when they commit: inside an
// open transaction the uploader cannot see the rows yet, so a status read
// then must not count them either; a rollback drops the changes.
// Threads: called by SQLite on the connection's own thread (its triggers
// and hooks), under the writer lock.
#include <sqlite3.h>

class SyncCacheInfo;

class UploadCountOnCommit {
public:
    explicit UploadCountOnCommit(SyncCacheInfo* info) : mInfo(info) {}
    UploadCountOnCommit(const UploadCountOnCommit&) = delete;
    UploadCountOnCommit& operator=(const UploadCountOnCommit&) = delete;

    // Takes over db's commit and rollback hooks (a handle attached before
    // may be closed already and is not touched).
    void attach(sqlite3* db);
    // Before this object goes: db is the connection's current, open handle.
    void detach(sqlite3* db);
    // A counter row moved by delta in the current transaction.
    void change(int delta);

private:
    void apply(int delta);
    static int onCommit(void* self);
    static void onRollback(void* self);

    SyncCacheInfo* const mInfo;
    sqlite3* mDb = nullptr;
    int mPending = 0;
};
