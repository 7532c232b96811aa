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
    // Whether the files table held any row, live or not, whose path and name
    // the cache's collation holds equal to the current item's when the query
    // began. No other writer commits while a batch is applied, so without
    // one a lookup at the item's place finds nothing either.
    bool hasRowAtPlace() const { return mRowAtPlace; }

private:
    SyncCacheFileSystemScanner& mScanner;
    long long mValue;
    bool mAttrFlag;
    bool mRowAtPlace = false;
};
