#include "libcloudBackup/syncCache/UploadCountOnCommit.h"

#include "libcloudBackup/syncCache/SyncCacheInfo.h"

void UploadCountOnCommit::attach(sqlite3* db) {
    mDb = db;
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

void UploadCountOnCommit::change(int delta) { mPending += delta; }

int UploadCountOnCommit::onCommit(void* self) {
    auto* count = static_cast<UploadCountOnCommit*>(self);
    const int delta = count->mPending;
    count->mPending = 0;
    if (delta > 0)
        count->mInfo->increaseFilesToUploadCounter(delta);
    else if (delta < 0)
        count->mInfo->decreaseFilesToUploadCounter(-delta);
    return 0;
}

void UploadCountOnCommit::onRollback(void* self) { static_cast<UploadCountOnCommit*>(self)->mPending = 0; }
