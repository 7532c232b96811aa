#pragma once
// Walks the scan table's differences from the files table and turns each
// into a complete record with the identity and version stamp the item must
// get, ready for the writer to store. Built by the scanner with its lock
// taken once for it, which the iterator releases when destroyed; it must
// go before the scanner and on the thread that made it.
#include "libcloudBackup/syncCache/SyncCacheStatementIterator.h"

class SyncCacheFileSystemScanner;

class FilesInsertIterator : public SyncCacheStatementIterator {
public:
    // value: the batch's first local version number, kept for the caller;
    // attrFlag: compare owner, mode and extended attributes too.
    FilesInsertIterator(SyncCacheFileSystemScanner& scanner, long long folderId, SqliteStatement& query,
                        long long value, std::recursive_mutex* mutex, bool attrFlag);

    bool nextImpl() override;
    long long getValue() const { return mValue; }

private:
    SyncCacheFileSystemScanner& mScanner;
    long long mValue;
    bool mAttrFlag;
};
