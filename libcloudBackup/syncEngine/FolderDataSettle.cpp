// Settling one queued change of a synced folder into the sync cache.
#include "libcloudBackup/syncEngine/FolderData.h"

#include "common/Dlog.h"
#include "common/Uptime.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/FolderRootRecord.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The lengths are compared first, so memcmp stays within both ids. Two ids that both have length 0
// count as the same file system.
bool sameFileSystem(const FileUniqueId& a, const FileUniqueId& b) {
    return a.getFsIdLength() == b.getFsIdLength() &&
           std::memcmp(a.getFsId(), b.getFsId(), static_cast<size_t>(a.getFsIdLength())) == 0;
}

// A stored identity without file-system id (an older cache) matches by
// inode alone.
bool sameItem(const FileUniqueId& stored, const FileUniqueId& current) {
    // The order of arguments matters: only the first one may lack a file-system id. A current
    // identity without one does not match a stored identity that has one, even when the inodes are
    // equal.
    return stored.inode == current.inode && (stored.getFsIdLength() == 0 || sameFileSystem(stored, current));
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A live file row elsewhere holds the identity of an item that did not
// move here, while another file now stands at the row's own place: that
// file replaced the row's there, and the file system gave the freed inode
// to this item. The row takes the identity of the file at its place, so
// that recording this item does not take the row away as its rename.
void releaseIdentityGivenAgain(long long folderId, const std::string& root, const FileChangeData& change,
                               const FileUniqueId& identity, SyncCacheReader* reader, SyncCacheWriter* writer) {
    // Example: the row a.txt holds inode 50, a save puts a new a.txt with inode 61 in its place,
    // and the new b.txt is given inode 50. Settling b.txt moves the row a.txt to inode 61, so
    // inode 50 is free for b.txt.
    CloudFile other;
    if (!reader->getFileUsingInode(folderId, identity, other) || other.mFileInfo.type != FSUtils::FILE_TYPE ||
        (other.mPath == change.path && other.mName == change.name))
        return;
    const std::string place = root + "/" + other.getRelativeName();
    FSUtils::FileInfo there;
    if (!FSUtils::getFileInfo(place.c_str(), there, false, false) || there.type != FSUtils::FILE_TYPE) return;
    const FileUniqueId standing = FSUtils::getFileUniqueID(place.c_str());
    // If the file at the row's place still has this identity, as a second hard link would, the row
    // is right and keeps it.
    if (standing.inode == 0 || sameItem(standing, identity)) return;
    writer->updateFileInode(folderId, other.mGuid, standing);
}

}  // namespace

// Compares the root on disk with the recorded one and tells callers whether an absent item can be
// believed. The lock is held throughout because the root fields are read and changed together.
// With presenceOnly the identity comparison is skipped, unless the path was flagged as missing
// before: what came back may be another directory.
FolderData::RootState FolderData::checkRoot(SyncCacheWriter* writer, bool presenceOnly) {
    std::lock_guard<std::mutex> lock(rootMutex);
    FolderRootRecord::Root current;
    switch (FolderRootRecord::read(realPath, current)) {
        case FSUtils::ITEM_MISSING:
            rootUnreadable = false;
            // The status bit lets the warning through once per absence, and it is also what later
            // tells that the path is back.
            if (!(mStatus->getBits() & FOLDER_LOCAL_PATH_NOT_FOUND)) {
                DlogFunc(DLOG_WARNING, "Local path %s of folder %lld is missing", realPath.c_str(), folderId);
                mStatus->addStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
            }
            return RootState::MISSING;
        case FSUtils::ITEM_UNREADABLE:
            // rootUnreadable limits the warning to the first of a run of failed lookups. The
            // status bit is left as it was, since a failed lookup proves neither presence nor
            // absence.
            if (!rootUnreadable)
                DlogFunc(DLOG_WARNING, "Cannot look up local path %s of folder %lld: errno %d", realPath.c_str(),
                         folderId, errno);
            rootUnreadable = true;
            return RootState::UNREADABLE;
        case FSUtils::ITEM_PRESENT: break;
    }
    rootUnreadable = false;
    const bool back = (mStatus->getBits() & FOLDER_LOCAL_PATH_NOT_FOUND) != 0;
    if (back) mStatus->removeStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
    if (presenceOnly && !back) return RootState::SAME;
    FolderRootRecord record(writer, folderId);
    // The recorded root is loaded once; after that rootIdentity serves as its copy in memory, so a
    // replacement below has to update both.
    if (!rootLoaded) {
        // A folder attached by an older agent adopts the root it has now.
        if (!record.load(rootIdentity)) {
            rootIdentity = current;
            record.save(current);
        }
        rootLoaded = true;
    }
    if (rootIdentity.isSameAs(current)) {
        // The same root has returned after an absence. Changes made in the meantime may not have
        // been seen, so a full scan is requested.
        if (back) {
            DlogFunc(DLOG_INFO, "Local path %s of folder %lld is back; rescanning it", realPath.c_str(), folderId);
            cloudSync->restartCloudSyncAndPerformFullScan(folderId, "Local path of the folder is back");
        }
        return RootState::SAME;
    }
    DlogFunc(DLOG_WARNING, "Local path %s of folder %lld was replaced; rescanning it instead of deleting its files",
             realPath.c_str(), folderId);
    // The identities are reset before the new root is saved, so an interruption between the two
    // leaves the old root on record and the next check takes this branch again. Once rootIdentity
    // is updated, later calls return SAME, so REPLACED is reported once per replacement.
    record.resetIdentities();
    record.save(current);
    rootIdentity = current;
    rootReplacedAt = rs_calendar_time();
    cloudSync->restartCloudSyncAndPerformFullScan(folderId, "Local path of the folder was replaced");
    return RootState::REPLACED;
}

// Walks up from the missing item to its nearest existing parent and believes the deletion only if
// that parent is on the file system the row was recorded on. With an unmounted disk, the bare
// mount point belongs to the file system above it, so the ids differ and the rows stay. fullPath
// must lie below realPath, or the cutting at slashes would run out of slashes.
bool FolderData::isItemGone(const std::string& fullPath, const CloudFile& row) {
    // A row without a file-system id is judged by the root's id instead.
    const FileUniqueId& recordedOn = row.mUniqueId.getFsIdLength() ? row.mUniqueId : rootIdentity.id;
    std::string ancestor = fullPath;
    // For the root /data/docs and the item /data/docs/a/b.txt, the loop looks at /data/docs/a,
    // then at /data/docs itself, and stops there. If the root is missing too, the result is false.
    while (ancestor.size() > realPath.size()) {
        ancestor.resize(ancestor.find_last_of('/'));
        FileUniqueId id;
        switch (FSUtils::getItemPresence(ancestor.c_str(), &id)) {
            case FSUtils::ITEM_UNREADABLE: return false;
            case FSUtils::ITEM_MISSING: continue;
            case FSUtils::ITEM_PRESENT:
                if (sameFileSystem(id, recordedOn)) return true;
                DlogFunc(DLOG_WARNING, "Delete of %s ignored: %s is on another file system than the file's record",
                         fullPath.c_str(), ancestor.c_str());
                return false;
        }
    }
    return false;
}

// Returns true only when a row was handed to deleteFile. The event alone is not enough: the disk
// is looked at again, since the item may have come back or been replaced since the event was
// queued.
bool FolderData::deleteFileIfNeeded(const FileChangeData& change, SyncCacheReader* reader, SyncCacheWriter* writer) {
    if (!isDeleteLike(change.action)) {
        DlogFunc(DLOG_INFO, "deleteFileIfNeeded for file %s requested with wrong action %d", change.fullPath.c_str(),
                 change.action);
        return false;
    }
    CloudFile row;
    if (!reader->getLocalFile(folderId, change.path, change.name, row)) {
        DlogFunc(DLOG_INFO, "Received delete for file %s but the file doesn't exist in db. Ignore the delete",
                 change.fullPath.c_str());
        return false;
    }
    FileUniqueId current;
    const FSUtils::ItemPresence presence = FSUtils::getItemPresence(change.fullPath.c_str(), &current);
    // A row with inode 0 cannot be compared with the item that is present. A plain delete is
    // dropped here, while other delete-like actions go on to the checks below.
    if (row.mUniqueId.inode == 0 && presence == FSUtils::ITEM_PRESENT) {
        if (change.action == eFileChange_deleted) {
            DlogFunc(DLOG_INFO, "Ignore delete of %s, inode is 0", change.fullPath.c_str());
            return false;
        }
        DlogFunc(DLOG_INFO, "Inode of file %s is 0 but operation is not eFileChange_deleted or eFileChange_move_from",
                 change.fullPath.c_str());
    }
    if (presence == FSUtils::ITEM_UNREADABLE) {
        DlogFunc(DLOG_WARNING, "Delete of %s ignored: the item cannot be looked up (errno %d)",
                 change.fullPath.c_str(), errno);
        return false;
    }
    if (presence == FSUtils::ITEM_MISSING) {
        // The order matters: isItemGone may fall back on rootIdentity, which checkRoot loads. A
        // root that is missing, unreadable or just replaced keeps the row, because the absence
        // then says nothing about this one item.
        if (checkRoot(writer) != RootState::SAME || !isItemGone(change.fullPath, row)) return false;
        deleteFile(change.fullPath, row, writer);
        return true;
    }
    FSUtils::FileInfo item;
    if (!FSUtils::getFileInfo(change.fullPath.c_str(), item, false, false)) {
        DlogFunc(DLOG_WARNING, "Delete of %s ignored: the item cannot be read", change.fullPath.c_str());
        return false;
    }
    // A file standing where a file was recorded is a replacement, not a deletion. The row stays,
    // and updateFile compares identity and attributes when it settles a change for that path.
    if (item.type == FSUtils::FILE_TYPE && row.mFileInfo.type == FSUtils::FILE_TYPE) return false;
    // From here at least one side is not a plain file. For example, a folder recorded with inode
    // 70 and made anew with inode 88 is another item, so the old row goes.
    if (!sameItem(row.mUniqueId, current) ||
        FSUtils::FileInfo::getAttrChanged(item, row.mFileInfo, extendedAttributesEnabled) != 0) {
        deleteFile(change.fullPath, row, writer);
        return true;
    }
    DlogFunc(DLOG_INFO, "Same file: %s (inode=%lld) exists on FileSystem and in db. Ignore the delete",
             change.fullPath.c_str(), current.inode);
    return false;
}

// The row's recorded type picks the writer call, not what is on disk now: a folder that was
// replaced by a file must still be deleted as a folder.
void FolderData::deleteFile(const std::string&, const CloudFile& row, SyncCacheWriter* writer) {
    if (row.mFileInfo.type == FSUtils::DIR_TYPE)
        writer->deleteFolder(folderId, row.getRelativeName(), row.mPath, row.mName, getFileSyncStatus());
    else
        writer->setFileDeleted(folderId, row.mPath, row.mName, getFileSyncStatus());
}

// The cache lookup can return a row whose spelling differs from the change. With Readme.txt (inode
// 12) recorded and still on disk, a new README.txt (inode 31) is a conflict. If Readme.txt is gone
// or cannot be looked up, or both names lead to the same item, there is none and the change may be
// recorded.
bool FolderData::isCaseConflict(const FileChangeData& change, const CloudFile& row, const FileUniqueId& identity) {
    if (caseAnswer != CaseProbe::CASE_SENSITIVE) return false;
    if (row.mPath == change.path && row.mName == change.name) return false;
    if (row.mUniqueId.inode == 0 || sameItem(row.mUniqueId, identity)) return false;
    const std::string other = realPath + "/" + row.getRelativeName();
    if (FSUtils::getItemPresence(other.c_str()) != FSUtils::ITEM_PRESENT) return false;
    DlogFunc(DLOG_WARNING, "Case conflict in folder %lld: %s is not synced, since %s differs only in letter case",
             folderId, change.relativeName.c_str(), row.getRelativeName().c_str());
    return true;
}

// Returns whether the cache was changed. An item that can be read is recorded from its state on
// disk; a rename whose target cannot be used that way is carried out on the cache rows alone.
bool FolderData::updateFile(const FileChangeData& change, SyncCacheWriter* writer) {
    const bool rename = change.action == eFileChange_renamed;
    const bool folderRename = rename && change.isFolder;
    // This check comes before any write, so a refused folder rename leaves the cache untouched.
    if (folderRename && !validateNotCircularRename(change.path, change.name, change.oldPath, change.oldName,
                                                   "updateFile"))
        return false;
    SyncCacheReader* reader = writer->getReader();
    FSUtils::FileInfo item;
    const bool readable = FSUtils::getFileInfo(change.fullPath.c_str(), item, false, false);
    FileUniqueId identity = change.uniqueId;
    if (rename) {
        const FileUniqueId stored = reader->getInodeUsingFile(folderId, change.oldPath, change.oldName);
        // For a rename, the identity stored under the old name wins over the event's. With 40
        // stored and 55 in the event, the new path is recorded with 40, the identity the cache
        // already knows the item by.
        if (stored.inode != 0 && stored != identity) identity = stored;
    }
    bool changed = false;
    // attrText only has to be non-empty here; the text that gets recorded is rebuilt from the disk
    // below.
    if (identity.inode != 0 && !change.attrText.empty() && readable) {
        // Has to run before the item is turned into text and compared with the row, so that both
        // steps see the additional attributes.
        if (extendedAttributesEnabled) cloudSync->updateFileInfoWithAdditionalAttr(change.fullPath, item);
        const std::string attr = CloudUtils::syncToString(item, change.fullPath, extendedAttributesEnabled);
        bool record = false;
        CloudFile row;
        if (!item.isStub) {
            const FileUniqueId current = FSUtils::getFileUniqueID(change.fullPath.c_str());
            // Has to come before the insert below. Renames are left out, because there the row
            // under the old name rightly holds this identity.
            if (!rename) releaseIdentityGivenAgain(folderId, realPath, change, identity, reader, writer);
            if (!reader->getLocalFile(folderId, change.path, change.name, row)) {
                record = true;
            } else if (row.mPath == change.path && row.mName == change.name && sameItem(row.mUniqueId, current) &&
                       FSUtils::FileInfo::getAttrChanged(item, row.mFileInfo, extendedAttributesEnabled) == 0) {
                record = false;
            } else {
                // The row differs in spelling, identity or attributes, so it is written again
                // unless two separate items compete for the name.
                record = !isCaseConflict(change, row, current);
            }
        } else if (rename ? reader->getLocalFile(folderId, change.oldPath, change.oldName, row)
                          : reader->getLocalFile(folderId, change.path, change.name, row)) {
            // A stub is written only if the cache already has a row for it, looked up under the
            // old name for a rename. Without a row it is only logged.
            record = shouldUpdateStubInDB(item, row, rename);
        } else if (rename) {
            // A new name such as report.tmp is logged as an error, while report.doc gets the debug
            // level and appears only with DBG_BACKUP set. The match is anywhere in the name, not
            // just at its end.
            const int level = contains(change.name, ".tmp") && !contains(change.name, ".zovra.tmp") ? DLOG_ERROR
                                                                                                    : DLOG_DEBUG;
            if (level == DLOG_ERROR || (gDLevel & DBG_BACKUP))
                DlogFunc(level, "updateFile: Failed to find stub, old name: '%s/%s', new name: '%s/%s' in DB (folderID %lld)",
                         change.oldPath.c_str(), change.oldName.c_str(), change.path.c_str(), change.name.c_str(),
                         folderId);
        } else {
            DlogFunc(DLOG_ERROR, "updateFile: Failed to find stub '%s/%s' in DB (folderID %lld)", change.path.c_str(),
                     change.name.c_str(), folderId);
        }
        if (record)
            changed = writer->insertFileToLocalSync(folderId,
                                                    {change.path, change.name, identity, attr, false, item.writeTime},
                                                    getFileSyncStatus(), extendedAttributesEnabled, false);
    } else if (!rename) {
        // Also reached when the item is readable but the change carries no inode or no attribute
        // text.
        DlogFunc(DLOG_ERROR, "updateFile: Failed to sync file. Failed to find file '%s' in file system",
                 change.fullPath.c_str());
        return false;
    } else {
        CloudFile oldRow;
        // With neither a readable target nor a row under the old name there is nothing to rename.
        // One of the two is enough to go on.
        if (!readable && !reader->getLocalFile(folderId, change.oldPath, change.oldName, oldRow)) {
            DlogFunc(DLOG_ERROR,
                     "FolderData::updateFile in folderID %lld,  we should not perform the following rename in DB.  "
                     "from name:%s and path:%s, to  name:%s  and path:%s.",
                     folderId, change.oldName.c_str(), change.oldPath.c_str(), change.name.c_str(),
                     change.path.c_str());
            return false;
        }
        DlogFunc(DLOG_ERROR, "updateFile: rename file. Failed to find file '%s' in filesystem. Update rename in DB",
                 change.fullPath.c_str());
        changed = writer->renameFile(folderId, change.path, change.oldPath, change.name, change.oldName,
                                     change.isFolder);
    }
    if (folderRename) {
        // Runs after either way of handling the folder itself, to move the rows below it to the
        // new path. The |= keeps an earlier true when no such row needs changing.
        changed |= writer->renameFileRecursiveIfNeeded(folderId, change.oldName, change.name, change.oldPath,
                                                       change.path);
        if (!item.isStub)
            cloudSync->pushChangedFolderForScan({folderId, change.relativeName, false, false});
    }
    return changed;
}

// A result of 2 from getAttrChanged rules the update out, 0 means no difference, and 1 is accepted
// only if the portal supports changing extended attributes on stubs. A rename also needs rename
// support: with that alone, 0 passes and 1 is refused.
bool FolderData::shouldUpdateStubInDB(const FSUtils::FileInfo& current, const CloudFile& row, bool isRename) {
    const int change = FSUtils::FileInfo::getAttrChanged(current, row.mFileInfo, extendedAttributesEnabled);
    if (change == 2) {
        DlogFunc(DLOG_ERROR,
                 "shouldUpdateStubInDB: Ignore the event on stub '%s/%s' (folder: %lld). The file's attributes are "
                 "different than in DB",
                 row.mPath.c_str(), row.mName.c_str(), folderId);
        return false;
    }
    const bool renameSupport = cloudSync->skipDownloadOnRename();
    const bool xattrSupport = cloudSync->skipDownloadOnUpdateXAttr();
    if (isRename) {
        if ((renameSupport && change == 0) || (renameSupport && xattrSupport && change == 1)) return true;
        DlogFunc(DLOG_ERROR,
                 "shouldUpdateStubInDB: Ignore the rename event on stub '%s/%s' (folder: %lld, attr change: %d, "
                 "rename support: %d, xattr support: %d)",
                 row.mPath.c_str(), row.mName.c_str(), folderId, change, renameSupport, xattrSupport);
        return false;
    }
    // Without a rename, equal attributes leave nothing to write.
    if (change == 0) return false;
    if (xattrSupport) return true;
    DlogFunc(DLOG_ERROR,
             "shouldUpdateStubInDB: Ignore the event on stub '%s/%s' (folder: %lld). The portal doesn't support "
             "change xattr on stub.",
             row.mPath.c_str(), row.mName.c_str(), folderId);
    return false;
}
