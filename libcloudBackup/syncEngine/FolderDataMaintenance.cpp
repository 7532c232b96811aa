// Repair and clean-up passes of a synced folder outside the change flow:
// duplicate rows, stored cloud names and conflict copies.
#include "libcloudBackup/syncEngine/FolderData.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/LocalFilesIterator.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"

#include <dirent.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

// One live row of a duplicate group, with what its item is now (copies of
// a CloudFile drop the identity, so it is kept apart).
struct DuplicateRow {
    FileGuid guid;
    std::string path;
    std::string name;
    FileUniqueId storedId;
    FSUtils::ItemPresence presence = FSUtils::ITEM_MISSING;
    FileUniqueId currentId;
};

std::string relativeOf(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

}  // namespace

void FolderData::checkDuplicateFiles(SyncCacheReader* reader, SyncCacheWriter* writer) {
    DlogFunc(DLOG_INFO, "Check for duplicate files on folder %lld", folderId);
    if (cloudSync->shouldTermFullScan()) return;
    SyncKnowledge* knowledge = getSyncKnowledge(reader);
    // Without its root the folder's items all look gone.
    if (!rootAllowsDeletedCheck(writer)) return;
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        std::unique_ptr<SyncCacheReader::DuplicateFilesIterator> list = reader->getDuplicateFilesList(folderId);
        while (list->nextImpl()) pairs.emplace_back(list->getCloudFile()->mPath, list->getCloudFile()->mName);
    }
    for (const auto& pair : pairs) {
        DlogFunc(DLOG_INFO,
                 "checkDuplicateFiles: The file %s contains duplicate rows. We should delete it and insert new entry",
                 relativeOf(pair.first, pair.second).c_str());
        if (cloudSync->shouldTermFullScan()) break;
        repairDuplicateRows(pair.first, pair.second, reader, writer);
    }
    knowledge->updateVersion(FileVersion(cloudSync->getDeviceUuid(), cloudSync->getMaxVersionNumber()));
    saveCloudSyncKnowledge(writer);
    writer->wal_checkpoint();
    DlogFunc(DLOG_INFO, "Finish checking for duplicate files on folder %lld", folderId);
}

void FolderData::repairDuplicateRows(const std::string& path, const std::string& itemName, SyncCacheReader* reader,
                                     SyncCacheWriter* writer) {
    std::vector<DuplicateRow> rows;
    {
        std::unique_ptr<FilesIterator> all = reader->getAllFilesUsingPathAndName(folderId, path, itemName);
        while (all->nextImpl()) {
            const CloudFile* file = all->getCloudFile();
            if (file->mDeleted) continue;
            DuplicateRow row;
            row.guid = file->mGuid;
            row.path = file->mPath;
            row.name = file->mName;
            rows.push_back(row);
        }
    }
    // The list carries no identities.
    for (DuplicateRow& row : rows) {
        CloudFile stored;
        if (reader->getLocalFile(folderId, row.guid, stored)) row.storedId = stored.mUniqueId;
    }
    for (DuplicateRow& row : rows) {
        const std::string fullPath = realPath + "/" + relativeOf(row.path, row.name);
        row.presence = FSUtils::getItemPresence(fullPath.c_str(), &row.currentId);
        if (row.presence == FSUtils::ITEM_UNREADABLE) {
            DlogFunc(DLOG_WARNING, "checkDuplicateFiles: %s cannot be looked up (errno %d): its rows stay",
                     fullPath.c_str(), errno);
            return;
        }
    }
    // On a case-sensitive folder rows whose names differ in case may be two
    // items: a row whose own item is there, alone under its name, stays.
    if (caseAnswer == CaseProbe::CASE_SENSITIVE) {
        std::vector<DuplicateRow> repaired;
        for (const DuplicateRow& row : rows) {
            int sameName = 0;
            for (const DuplicateRow& other : rows) sameName += other.name == row.name && other.path == row.path;
            const bool ownItem = row.presence == FSUtils::ITEM_PRESENT && row.storedId.inode == row.currentId.inode;
            if (sameName > 1 || !ownItem) repaired.push_back(row);
        }
        rows = std::move(repaired);
    }
    if (rows.size() < 2) return;

    // The item as it is on disk, under its own name.
    const DuplicateRow* item = nullptr;
    for (const DuplicateRow& row : rows)
        if (row.presence == FSUtils::ITEM_PRESENT && onDiskNameIs(row.path, row.name)) item = &row;
    if (!item) {
        for (const DuplicateRow& row : rows) {
            CloudFile probe;
            probe.mPath = row.path;
            probe.mName = row.name;
            probe.mUniqueId = row.storedId;
            if (row.presence == FSUtils::ITEM_PRESENT ||
                !isItemGone(realPath + "/" + relativeOf(row.path, row.name), probe))
                return;
        }
    }
    for (const DuplicateRow& row : rows) writer->setFileDeletedByGuid(folderId, row.guid, getFileSyncStatus());
    if (!item) return;
    const std::string fullPath = realPath + "/" + relativeOf(item->path, item->name);
    FSUtils::FileInfo info;
    if (!FSUtils::getFileInfo(fullPath.c_str(), info, false, false)) return;
    if (extendedAttributesEnabled) cloudSync->updateFileInfoWithAdditionalAttr(fullPath, info);
    const std::string attr = CloudUtils::syncToString(info, fullPath, extendedAttributesEnabled);
    writer->insertFileToLocalSync(folderId, {item->path, item->name, item->currentId, attr, false, info.writeTime},
                                  getFileSyncStatus(), extendedAttributesEnabled, true);
}

// Whether the directory lists the name exactly (a case-insensitive file
// system answers lookups of every spelling).
bool FolderData::onDiskNameIs(const std::string& path, const std::string& itemName) {
    const std::string dirPath = path.empty() ? realPath : realPath + "/" + path;
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir))
        if (itemName == entry->d_name) {
            found = true;
            break;
        }
    ::closedir(dir);
    return found;
}

void FolderData::setMacCloudName(SyncCacheReader* reader) {
    std::string dir;
    std::string last;
    long long rowId = -1;
    // The rows of the folders entered, where the walk goes on after each.
    std::vector<long long> enteredRows;
    for (;;) {
        if (cloudSync->shouldTermFullScan()) return;
        CloudFile row;
        if (!reader->getNextFileUsingPathAndNameNoCaching(folderId, dir, last, row, rowId)) {
            if (dir.empty()) return;
            const std::string finished = dir;
            CloudUtils::splitFile(finished, dir, last);
            rowId = enteredRows.back();
            enteredRows.pop_back();
            continue;
        }
        const std::string relative = row.getRelativeName();
        FSUtils::setMacCloudName(realPath + "/" + relative);
        if (row.mFileInfo.type == FSUtils::DIR_TYPE) {
            dir = relative;
            last.clear();
            enteredRows.push_back(rowId);
            rowId = -1;
        } else {
            last = row.mName;
        }
    }
}

// Only files go, and only by their own whole name: a user's file that
// merely contains the words, or a directory named like a copy (and what
// it holds), stays.
void FolderData::deleteConflictFiles(LocalFilesIterator* listing) {
    while (!cloudSync->shouldTermConflictFilesRemoval() && listing->nextImpl()) {
        File& entry = listing->getFile();
        if (entry.getInfo().type == FSUtils::DIR_TYPE) {
            std::unique_ptr<LocalFilesIterator> sub(localFS->list(entry.getRelFileName(), nullptr, false));
            deleteConflictFiles(sub.get());
            continue;
        }
        if (entry.getInfo().type != FSUtils::FILE_TYPE || !CloudSyncConflictHandler::isConflictCopyName(entry.getName()))
            continue;
        DlogFunc(DLOG_INFO, "Deleting conflict copy %s", entry.getFullFileName().c_str());
        localFS->deleteFile(entry.getRelFileName());
    }
}
