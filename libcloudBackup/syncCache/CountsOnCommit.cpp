/*
 * Sums signed counter deltas while a transaction is open and hands the total to the shared info
 * object from SQLite's commit hook, or forgets it in the rollback hook. A delta that arrives in
 * autocommit mode skips the sum and is applied at once.
 */
#include "libcloudBackup/syncCache/CountsOnCommit.h"

#include "libcloudBackup/syncCache/SyncCacheInfo.h"

void CountsOnCommit::attach(sqlite3* db) {
    mDb = db;
    mPending = {};
    sqlite3_commit_hook(mDb, &CountsOnCommit::onCommit, this);
    sqlite3_rollback_hook(mDb, &CountsOnCommit::onRollback, this);
}

void CountsOnCommit::detach(sqlite3* db) {
    // A second detach, or one with another handle, leaves the hooks alone.
    if (!mDb || db != mDb) return;
    sqlite3_commit_hook(mDb, nullptr, nullptr);
    sqlite3_rollback_hook(mDb, nullptr, nullptr);
    mDb = nullptr;
}

void CountsOnCommit::change(Counter counter, int delta) {
    Pending change;
    (counter == Counter::Uploads ? change.uploads : change.downloads) = delta;
    // A statement of its own commits as it ends.
    if (mDb && !sqlite3_get_autocommit(mDb)) {
        mPending.uploads += change.uploads;
        mPending.downloads += change.downloads;
    } else {
        apply(change);
    }
}

void CountsOnCommit::apply(const Pending& delta) {
    // The sign picks the call, so +3 and -1 uploads in one transaction arrive as a single increase
    // by 2, and a net zero calls nothing.
    if (delta.uploads > 0)
        mInfo->increaseFilesToUploadCounter(delta.uploads);
    else if (delta.uploads < 0)
        mInfo->decreaseFilesToUploadCounter(-delta.uploads);
    if (delta.downloads > 0)
        mInfo->increaseFilesToDownloadCounter(delta.downloads);
    else if (delta.downloads < 0)
        mInfo->decreaseFilesToDownloadCounter(-delta.downloads);
}

int CountsOnCommit::onCommit(void* self) {
    auto* counts = static_cast<CountsOnCommit*>(self);
    const Pending delta = counts->mPending;
    counts->mPending = {};
    counts->apply(delta);
    // Nonzero would make SQLite turn the commit into a rollback.
    return 0;
}

void CountsOnCommit::onRollback(void* self) { static_cast<CountsOnCommit*>(self)->mPending = {}; }
