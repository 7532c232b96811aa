/*
 * Gives each scanned item that differs from the files table a GUID and a GVSN. The item is sought
 * first by its file-system identity, so that a moved item keeps its GUID, and then by path and
 * name; if neither yields a match it becomes a new item. Stepping also has effects: it can draw
 * version numbers from the writer and delete a stored row of another type at the item's place.
 */
#include "libcloudBackup/syncCache/FilesInsertIterator.h"

#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

FilesInsertIterator::FilesInsertIterator(SyncCacheFileSystemScanner& scanner, long long folderId,
                                         SqliteStatement& query, long long value, std::recursive_mutex* mutex,
                                         bool attrFlag)
    : SyncCacheStatementIterator(folderId, query, mutex, scanner, "mQueryChangedfiles"),
      mScanner(scanner),
      mValue(value),
      mAttrFlag(attrFlag) {}

bool FilesInsertIterator::nextImpl() {
    if (!step()) return false;
    const SqliteStatement& row = statement();
    CloudFile& file = *mFile;
    file = CloudFile();
    file.mPath = row.columnText(0);
    file.mName = row.columnText(1);
    file.mAttributes = row.columnText(2);
    file.mMd5 = row.columnText(3);
    const std::string fsId = row.columnBlob(5);
    file.mUniqueId = FileUniqueId(row.columnInt64(4), reinterpret_cast<const unsigned char*>(fsId.data()),
                                  static_cast<int>(fsId.size()));
    file.mModifiedDate = row.columnInt64(6);
    // The joined row's path: NULL when the left join found none.
    mRowAtPlace = !row.columnIsNull(9);

    const long long folderId = getFolderId();
    SyncCacheReader& reader = *mScanner.getReader();
    SyncCacheWriter& writer = *mScanner.getWriter();
    CloudFile byIdentity;
    // An inode the file system gave again (a removed file's to a new folder,
    // a removed folder's child's to the file in its place) does not make
    // them one item.
    const bool found = reader.getFileUsingInode(folderId, file.mUniqueId, byIdentity) &&
                       !SyncCacheBase::isOtherItem(byIdentity.mAttributes, byIdentity.getRelativeName(),
                                                   file.mAttributes, file.getRelativeName());
    // The stored version survives only for a live row with the same place and no attribute change
    // under mAttrFlag. A moved, changed or revived item gets a fresh local version but, if found,
    // keeps its GUID.
    if (found && !SyncCacheBase::checkAttrChanged(file.mAttributes, byIdentity.mAttributes, mAttrFlag) &&
        !byIdentity.mDeleted && byIdentity.mPath == file.mPath && byIdentity.mName == file.mName) {
        file.mGvsn = byIdentity.mGvsn;
    } else {
        file.mGvsn.device = writer.getDeviceUuid();
        file.mGvsn.version = writer.getAndSetNextMaxVersionNumber();
    }

    if (found) {
        file.mGuid = byIdentity.mGuid;
    } else {
        CloudFile atPlace;
        bool kept = false;
        if (mRowAtPlace && reader.getLocalFile(folderId, file.mPath, file.mName, atPlace)) {
            FSUtils::FileInfo scanned;
            FSUtils::FileInfo stored;
            CloudUtils::toStruct(file.mAttributes, scanned);
            CloudUtils::toStruct(atPlace.mAttributes, stored);
            // With equal types the item at this place carries on under its GUID, as when a file is
            // replaced by one with a new inode. A folder where a file was stored is a different
            // item, so the old row is deleted first.
            if (scanned.type == stored.type) {
                file.mGuid = atPlace.mGuid;
                kept = true;
            } else {
                writer.deleteFileRecursive(folderId, stored.type == FSUtils::DIR_TYPE, atPlace.getFileFullName(),
                                           atPlace.mPath, atPlace.mName, FILE_SYNC_PENDING);
            }
        }
        if (!kept) {
            // Reached only when no identity matched, so the GVSN was drawn just above and can
            // serve as the new GUID.
            file.mGuid = file.mGvsn;
        }
    }
    file.mDeleted = false;
    return true;
}
