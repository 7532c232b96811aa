// Recording file changes: new versions of local items, scanned items and
// portal files as rows of the files table.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/NewerPlaceLookup.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

namespace {
using WriterLock = std::lock_guard<std::recursive_mutex>;

// The files table holds the deletion flag as text, and insertFile compares it as text, so both
// sides must be spelled by this helper.
const char* deletedText(bool deleted) { return deleted ? "true" : "false"; }

// The row of the item with these attributes: by identity, else at its
// path and name. A row found by identity elsewhere that holds another item
// (one that went and left its inode to this one): not a move, so the row at
// the path and name is taken.
bool findRow(SyncCacheReader& reader, long long folderId, const FileUniqueId& id, const std::string& path,
             const std::string& name, const std::string& attr, SyncCacheReader::FileAttr& row) {
    if (!reader.getFileAttr(folderId, id, FileFullName{name, path}, row)) return false;
    // A row already at the wanted place is accepted as it is. Only one found elsewhere has to
    // prove it is the same item: if inode 77 was a directory at one place and is now a file at
    // another, the directory's row must not be taken for the file's.
    if ((row.path == path && row.name == name) ||
        !SyncCacheBase::isOtherItem(row.attr, CloudUtils::joinFile(row.path, row.name), attr, CloudUtils::joinFile(path, name)))
        return true;
    CloudFile atPlace;
    // On false the row still holds the rejected item's values, so callers must go by the result
    // and not by what is in row.
    if (!reader.getLocalFile(folderId, path, name, atPlace)) return false;
    // Filled by position, so the order must follow the fields of FileAttr. The flag is turned into
    // text to compare like one from the reader.
    row = SyncCacheReader::FileAttr{
        atPlace.mGuid,    atPlace.mPath, atPlace.mName, atPlace.mAttributes, deletedText(atPlace.mDeleted),
        atPlace.mUniqueId};
    return true;
}
}  // namespace

// Passes Unknown because nothing is known here about the place; insertRow then looks for a live
// row there itself.
void SyncCacheWriter::insertToFilesTable(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                                         const FileRowValues& item, eFileSyncStatus status, bool extendedAttributes) {
    insertRow(folderId, guid, gvsn, item, status, extendedAttributes, PlaceRow::Unknown);
}

// The bind failures' texts are fixed: they are raised to the callers, which
// name the file, and building one per bind cost a scan more than the bind.
void SyncCacheWriter::insertRow(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                                const FileRowValues& item, eFileSyncStatus status, bool extendedAttributes,
                                PlaceRow place) {
    // An attribute text of exactly "0" is not hashed; its md5 column becomes "0" as well.
    const std::string md5 = item.attr == "0" ? "0" : CloudUtils::calcMD5MetaDataSync(item.attr, extendedAttributes);
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Insert file %s with GUID %s-%lld , GVSN %s-%lld", item.name.c_str(), guid.device.c_str(),
                 guid.version, gvsn.device.c_str(), gvsn.version);
    WriterLock lock(sWriterMutex);
    // Keeps two live items from sharing one path and name. A tombstone does not claim the place,
    // so it skips the check, and so does a caller that has already found the place empty under
    // this same lock.
    if (!item.deleted && place == PlaceRow::Unknown) {
        CloudFile live;
        // A live row with the same GUID is this item's own earlier state and causes no removal. If
        // the place holds A-5 and A-9 is being written, the rows there are cleared first.
        if (mOwnReader->getLocalFile(folderId, item.path, item.name, live) &&
            (live.mGuid.device != guid.device || live.mGuid.version != guid.version))
            deleteAllFilesUsingPath(folderId, item.path, item.name, guid);
    }
    const std::string deleted = deletedText(item.deleted);
    LockedQuery insert(*this, sWriterMutex, WriterStmt::InsertFilesDB);
    insert.bind(1, folderId, "InsertFilesDB stmt error: bind folder_id failed");
    insert.bind(2, guid.device, "InsertFilesDB stmt error: bind guid_device failed");
    insert.bind(3, guid.version, "InsertFilesDB stmt error: bind guid_version failed");
    insert.bind(4, gvsn.device, "InsertFilesDB stmt error: bind gvsn_device failed");
    insert.bind(5, gvsn.version, "InsertFilesDB stmt error: bind gvsn_version failed");
    insert.bind(6, item.path, "InsertFilesDB stmt error: bind path failed");
    insert.bind(7, item.name, "InsertFilesDB stmt error: bind name failed");
    insert.bind(8, item.uniqueId.inode, "InsertFilesDB stmt error: bind inode failed");
    insert.bindFsId(9, item.uniqueId, "InsertFilesDB stmt error: bind fs_id failed");
    insert.bind(10, item.attr, "InsertFilesDB stmt error: bind attr failed");
    insert.bind(11, deleted, "InsertFilesDB stmt error: bind deleted failed");
    insert.bind(12, item.modifiedDate, "InsertFilesDB stmt error: bind modified_date failed");
    insert.bind(13, static_cast<long long>(status), "InsertFilesDB stmt error: bind synced failed");
    insert.bind(14, md5, "InsertFilesDB stmt error: bind md5 failed");
    insert.step("InsertFilesDB stmt error: execute failed");
    // Reached only when the insert did not throw, so a failed row is not announced. The list is
    // given the parent path, not the name.
    addFileToUpdateList(folderId, item.path);
}

void SyncCacheWriter::deleteAllFilesUsingPath(long long folderId, const std::string& path, const std::string& name,
                                              const FileGuid& guid) {
    LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteAllFileUsingPath);
    remove.bind(1, folderId, "DeleteAllFileUsingPath stmt error: bind folder_id failed");
    remove.bind(2, path, "DeleteAllFileUsingPath stmt error: bind path failed");
    remove.bind(3, name, "DeleteAllFileUsingPath stmt error: bind name failed");
    // Device and number are joined without a separator, so device "ab" with version 12 is bound as
    // "ab12". The statement has to build its side of the comparison the same way.
    remove.bind(4, guid.device + std::to_string(guid.version), "DeleteAllFileUsingPath stmt error: bind guid failed");
    remove.step("DeleteAllFileUsingPath stmt error: execute failed");
}

// The version is drawn before it is known whether something changed, so a call that returns false
// has used up a number too.
bool SyncCacheWriter::insertFileToLocalSync(long long folderId, const FileRowValues& item, eFileSyncStatus status,
                                            bool extendedAttributes, bool force) {
    WriterLock lock(sWriterMutex);
    const long long versionNumber = getAndSetNextMaxVersionNumber();
    return insertFile(folderId, versionNumber, item, status, extendedAttributes, force);
}

// Returns true when a row was written or its inode updated, and false when nothing changed. With
// version 12, a new item gets 12 in both GUID and GVSN, while a known item with GUID number 5
// keeps 5 and gets only the GVSN 12.
bool SyncCacheWriter::insertFile(long long folderId, long long versionNumber, const FileRowValues& item,
                                 eFileSyncStatus status, bool extendedAttributes, bool force) {
    // A zero identity cannot tell one item from another, so it must not reach the lookup. The
    // caller sees the same false as for an unchanged item; only the log tells them apart.
    if (item.uniqueId == FileUniqueId::ZERO_UNIQUE_ID) {
        DlogFunc(DLOG_ERROR, "insertFile: File %s/%s is with inode 0. Avoid insert to DB (folder %lu)",
                 item.path.c_str(), item.name.c_str(), static_cast<unsigned long>(folderId));
        return false;
    }
    WriterLock lock(sWriterMutex);
    const std::string newDeleted = deletedText(item.deleted);
    SyncCacheReader::FileAttr found;
    bool exists = false;
    try {
        // Looked up before the transaction but under the writer lock, so the row cannot be changed
        // by another writer before it is used below.
        exists = findRow(*mOwnReader, folderId, item.uniqueId, item.path, item.name, item.attr, found);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to insert file %s/%s. error: %s", item.path.c_str(), item.name.c_str(), e.what());
        throw;
    }
    // A failed write is raised, not reported as "nothing changed": the
    // folder model then keeps the change queued.
    try {
        // Lives inside the try block, so on an exception the rollback is already done when the
        // handler logs the failure.
        SyncCacheTransaction transaction(*this);
        FileGuid guid(getDeviceUuid(), versionNumber);
        if (exists) {
            // Runs before the item's own row is written, while found still describes the old
            // place. The old and new names are passed even if they are equal; the callee decides
            // whether there is work.
            renameFileRecursiveIfNeeded(folderId, found.name, item.name, found.path, item.path);
            // A shutdown may have cut the renaming short. Throwing here rolls back the part
            // already done instead of committing a half moved tree.
            if (getSyncCacheInfo()->getShouldClose()) throw TermSyncEx("insertFile: Stop changing files in the folder");
            // The item keeps its GUID across moves and changes; only its GVSN is new.
            guid = found.guid;
        }
        const bool attributesChanged = exists && checkAttrChanged(found.attr, item.attr, extendedAttributes);
        bool result = true;
        // No new version is written only if place, attributes and deletion flag are all unchanged
        // and force is off. A rename from "a" to "b" with equal attributes therefore still writes
        // a row.
        if (!force && exists && found.path == item.path && found.name == item.name && !attributesChanged &&
            found.deleted == newDeleted) {
            result = false;
            // Same item with another inode, as when a file is replaced by an identical copy: the
            // identity is corrected under the existing GUID without a new version, yet the result
            // is true. For a deleted item the inode is ignored.
            if (!item.deleted && found.uniqueId != item.uniqueId) {
                if (gDLevel & DBG_BACKUP)
                    DlogFunc(DLOG_DEBUG, "insertFile: File %s inode changed (old = %lld, new = %lld)",
                             item.name.c_str(), found.uniqueId.inode, item.uniqueId.inode);
                updateFileInode(folderId, guid, item.uniqueId);
                result = true;
            }
        } else {
            insertToFilesTable(folderId, guid, FileGuid(getDeviceUuid(), versionNumber), item, status,
                               extendedAttributes);
        }
        transaction.commit();
        return result;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to insert file %s/%s. error: %s", item.path.c_str(), item.name.c_str(), e.what());
        throw;
    }
}

// The entry for callers that have not looked at the place; a null previous means there is no old
// place to move rows from.
void SyncCacheWriter::insertCloudFileToFilesTable(long long folderId, const CloudFile* file,
                                                  const FileUniqueId& uniqueId, const CloudFile* previous,
                                                  eFileSyncStatus status, bool extendedAttributes) {
    insertCloudFileRow(folderId, file, uniqueId, previous, status, extendedAttributes, PlaceRow::Unknown);
}

// Takes GUID and GVSN from the file as they are and draws no number. The file must not be null,
// and previous, if given, must still hold the old path and name.
void SyncCacheWriter::insertCloudFileRow(long long folderId, const CloudFile* file, const FileUniqueId& uniqueId,
                                         const CloudFile* previous, eFileSyncStatus status, bool extendedAttributes,
                                         PlaceRow place) {
    WriterLock lock(sWriterMutex);
    SyncCacheTransaction transaction(*this);
    try {
        insertRow(folderId, file->mGuid, file->mGvsn,
                  {file->mPath, file->mName, uniqueId, file->mAttributes, file->mDeleted, file->mModifiedDate}, status,
                  extendedAttributes, place);
        // Carries the rows below a moved item to its new place, in the same transaction as the
        // item's own row, so a failure undoes both.
        if (previous)
            renameFileRecursiveIfNeeded(folderId, previous->mName, file->mName, previous->mPath, file->mPath);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "insertCloudFileToFilesTable: Failed to insert file %s/%s. error: %s",
                 file->mPath.c_str(), file->mName.c_str(), e.what());
        throw;
    }
    transaction.commit();
}

// Returns false and leaves file untouched when the stored row already matches. Otherwise file is
// filled with the recorded state, including its GUID and new GVSN.
bool SyncCacheWriter::insertToFilesTableIfFileUpdated(long long folderId, const FileInfoForDB& info, CloudFile& file,
                                                      eFileSyncStatus status, bool extendedAttributes) {
    WriterLock lock(sWriterMutex);
    // Reads file at the moment of logging: a failed lookup is logged with the values the caller
    // passed in, a failed write with the new ones.
    const auto logFailure = [&](const Exception& e) {
        DlogFunc(DLOG_ERROR, "insertToFilesTableIfFileUpdated: Failed to insert file %s/%s. error: %s",
                 file.mPath.c_str(), file.mName.c_str(), e.what());
    };
    SyncCacheReader::FileAttr found;
    bool exists = false;
    try {
        exists = findRow(*mOwnReader, folderId, info.uniqueId, info.path, info.name, info.attr, found);
    } catch (const Exception& e) {
        logFailure(e);
        throw;
    }
    // Attributes are compared through their digest, so info.md5 must have been calculated with the
    // same extendedAttributes setting; otherwise an unchanged item looks changed.
    if (exists && found.uniqueId == info.uniqueId && found.path == info.path && found.name == info.name &&
        info.md5 == CloudUtils::calcMD5MetaDataSync(found.attr, extendedAttributes))
        return false;
    try {
        // Filled before the write is certain. After an exception the object describes a state that
        // was rolled back, so it must not be taken as recorded.
        file.mPath = info.path;
        file.mName = info.name;
        file.mAttributes = info.attr;
        file.mMd5 = info.md5;
        file.mUniqueId = info.uniqueId;
        file.mModifiedDate = info.modifiedDate;
        file.mGvsn.device = getDeviceUuid();
        file.mGvsn.version = getAndSetNextMaxVersionNumber();
        SyncCacheTransaction transaction(*this);
        if (exists) {
            file.mGuid = found.guid;
            renameFileRecursiveIfNeeded(folderId, found.name, file.mName, found.path, file.mPath);
        } else {
            // A new item's first version also becomes its lasting identity: with number 30, both
            // GUID and GVSN end in 30.
            file.mGuid = file.mGvsn;
        }
        // Whatever is recorded here counts as present, even if the row found for it was a
        // tombstone.
        file.mDeleted = false;
        // Previous is null because the rows below the item were already renamed above; the inner
        // transaction is just one more level of the one opened here.
        insertCloudFileToFilesTable(folderId, &file, file.mUniqueId, nullptr, status, extendedAttributes);
        transaction.commit();
        return true;
    } catch (const Exception& e) {
        logFailure(e);
        throw;
    }
}

// Returns 0 when the item was recorded or needed no new row. The values 1 and 2 come from the
// reader's comparison and mean that nothing was written.
int SyncCacheWriter::insertFromLocalFilesTableToFilesTable(long long folderId, CloudFile* file, long long scanVersion,
                                                           const std::function<std::string()>& attrNow,
                                                           eFileSyncStatus status, bool extendedAttributes,
                                                           NewerPlaceLookup* listener) {
    WriterLock lock(sWriterMutex);
    // The lock taken above is kept until the end, so this comparison and the lookups below still
    // hold when the row is written.
    const int newer = mOwnReader->isFilesTableMoreUpdated(folderId, *file, scanVersion, attrNow, extendedAttributes);
    if (newer == 1) {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "Didn't update DB for file=%s path=%s (old information in localfiles)",
                     file->mName.c_str(), file->mPath.c_str());
        return 1;
    }
    if (newer == 2) return 2;
    // Pointers, not copies: a CloudFile copy drops the identity.
    CloudFile byIdentity, atPlace;
    // Points at one of the two local objects above, so it must not outlive this call.
    const CloudFile* previous = nullptr;
    PlaceRow place = PlaceRow::Unknown;
    // Without an identity the lookups are skipped: previous stays null and the place Unknown,
    // which leaves insertRow to check the place itself.
    if (file->mUniqueId != FileUniqueId::ZERO_UNIQUE_ID) {
        // An inode given again to another item (a removed folder's to a new
        // file) is no move: taking it for one would carry the folder's rows
        // below the new file.
        if (mOwnReader->getFileUsingInode(folderId, file->mUniqueId, byIdentity) &&
            !isOtherItem(byIdentity.mAttributes, byIdentity.getRelativeName(), file->mAttributes,
                         file->getRelativeName()))
            previous = &byIdentity;
        const bool hasAtPlace = mOwnReader->getLocalFile(folderId, file->mPath, file->mName, atPlace);
        // Nothing below writes a row there before the insert, which may
        // then skip looking again.
        if (!hasAtPlace) place = PlaceRow::NoneFound;
        // The place is held by a row other than the item's own. If inode 7 moves onto a name held
        // by inode 9, the row of 9 is deleted first; if inode 7 has no usable row, the row of 9 is
        // treated as its earlier state.
        if (hasAtPlace && (!previous || atPlace.mUniqueId != byIdentity.mUniqueId)) {
            // The result only goes into the log lines; which branch runs depends on previous
            // alone.
            const int statusInFS = listener ? listener->updatePathAndNameFromInodeIfExists(folderId, &atPlace)
                                            : NewerPlaceLookup::NO_NEWER_PATH;
            if (previous) {
                DlogFunc(DLOG_INFO, "Deleting %s since inode %lld is overwriting it (fileStatusInFS=%d)",
                         file->getFileFullName().c_str(), byIdentity.mUniqueId.inode, statusInFS);
                // A directory being overwritten takes its contents with it, so they need
                // tombstones too; for a file one mark is enough.
                if (atPlace.mFileInfo.type == FSUtils::DIR_TYPE)
                    deleteFolder(folderId, atPlace.getFileFullName(), atPlace.mPath, atPlace.mName, FILE_SYNC_PENDING);
                else
                    setFileDeleted(folderId, atPlace.mPath, atPlace.mName, FILE_SYNC_PENDING);
            } else {
                DlogFunc(DLOG_INFO, "Replacing %s since inode %lld is overwriting it (fileStatusInFS=%d)",
                         file->getFileFullName().c_str(), atPlace.mUniqueId.inode, statusInFS);
                // Being at the same place, this row leaves only attributes and deletion flag to
                // compare below. If they match, just its inode is replaced.
                previous = &atPlace;
            }
        }
        if (previous && file->mPath == previous->mPath && file->mName == previous->mName &&
            !checkAttrChanged(previous->mAttributes, file->mAttributes, extendedAttributes) &&
            file->mDeleted == previous->mDeleted) {
            // Uses the GUID of the stored row, since that is the row to correct; the scanned file
            // may carry another.
            if (previous->mUniqueId != file->mUniqueId) updateFileInode(folderId, previous->mGuid, file->mUniqueId);
            return 0;
        }
    }
    // Numbers are counted per device. One of this device's own is reported to the counter before
    // it is stored, so that later draws take it into account; a foreign device's number does not
    // concern it.
    if (file->mGvsn.device == getDeviceUuid()) updateAndSetNextMaxVersionNumber(file->mGvsn.version);
    insertCloudFileRow(folderId, file, file->mUniqueId, previous, status, extendedAttributes, place);
    return 0;
}

// The full name is used only for a directory, to find its contents; a plain file is marked by path
// and name alone. Versions are drawn further down, so none is passed or returned.
void SyncCacheWriter::deleteFileRecursive(long long folderId, bool isDirectory, const std::string& fullName,
                                          const std::string& path, const std::string& name, eFileSyncStatus status) {
    if (isDirectory)
        deleteFolder(folderId, fullName, path, name, status);
    else
        setFileDeleted(folderId, path, name, status);
}
