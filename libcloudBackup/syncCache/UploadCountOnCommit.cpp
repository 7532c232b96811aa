/*
 * Sums the changes made inside an open transaction in mPending; the commit hook hands the sum to
 * the shared count and the rollback hook drops it. Outside a transaction, or with no handle
 * attached, a change reaches the count at once.
 */
#include "libcloudBackup/syncCache/UploadCountOnCommit.h"

#include "libcloudBackup/syncCache/SyncCacheInfo.h"

void UploadCountOnCommit::attach(sqlite3* db) {
    mDb = db;
    // What a former handle left pending never committed, so it is not carried over.
    mPending = 0;
    sqlite3_commit_hook(mDb, &UploadCountOnCommit::onCommit, this);
    sqlite3_rollback_hook(mDb, &UploadCountOnCommit::onRollback, this);
}

void UploadCountOnCommit::detach(sqlite3* db) {
    if (!mDb || db != mDb) return;
    sqlite3_commit_hook(mDb, nullptr, nullptr);
    sqlite3_rollback_hook(mDb, nullptr, nullptr);
    mDb = nullptr;
}

void UploadCountOnCommit::change(int delta) {
    // A statement of its own commits as it ends.
    if (mDb && !sqlite3_get_autocommit(mDb))
        mPending += delta;
    else
        apply(delta);
}

void UploadCountOnCommit::apply(int delta) {
    if (delta > 0)
        mInfo->increaseFilesToUploadCounter(delta);
    else if (delta < 0)
        mInfo->decreaseFilesToUploadCounter(-delta);
}

int UploadCountOnCommit::onCommit(void* self) {
    auto* count = static_cast<UploadCountOnCommit*>(self);
    const int delta = count->mPending;
    count->mPending = 0;
    count->apply(delta);
    // Any other value would make SQLite turn the commit into a rollback.
    return 0;
}

void UploadCountOnCommit::onRollback(void* self) { static_cast<UploadCountOnCommit*>(self)->mPending = 0; }
