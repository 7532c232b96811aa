// The deleted-file check of a synced folder: walks the live rows under a
// path and turns the rows whose items are missing into tombstones, which
// the portal applies on every device. Only an item that is really gone
// (the missing-item rule) may become one.
#include "libcloudBackup/syncEngine/FolderData.h"

#include "common/Dlog.h"
#include "common/File.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheReaderStatements.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/FileChangeListener.h"

#include <dirent.h>

#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

const char kWalk[] = "removeDeletedFilesWithIterator";
constexpr unsigned long long kFourGb = 1ULL << 32;

bool sameFileSystemId(const FileUniqueId& a, const FileUniqueId& b) {
    return a.getFsIdLength() == b.getFsIdLength() &&
           std::memcmp(a.getFsId(), b.getFsId(), static_cast<size_t>(a.getFsIdLength())) == 0;
}

// The names one directory of the walk holds, read once: a row whose name
// is among them is present without a look-up of its own. Any other row is
// looked up, so a listing that failed or missed an item only costs time.
class DirectoryNames {
public:
    explicit DirectoryNames(const std::string& fullPath) {
        DIR* dir = ::opendir(fullPath.c_str());
        if (!dir) return;
        while (const struct dirent* entry = ::readdir(dir)) mNames.emplace(entry->d_name);
        ::closedir(dir);
    }
    bool has(const std::string& name) const { return mNames.count(name) != 0; }
    FSUtils::ItemPresence presenceOf(const std::string& name, const std::string& fullPath) const {
        return has(name) ? FSUtils::ITEM_PRESENT : FSUtils::getItemPresence(fullPath.c_str());
    }

private:
    std::unordered_set<std::string> mNames;
};

// The live rows of the walk's current folder, read a page at a time from
// the position the walk keeps (the last name and row id handed out).
class ChildPages {
public:
    // Null at the folder's end; valid until the next call or restart.
    SyncCacheReader::ChildRow* next(SyncCacheReader& reader, long long folderId, const std::string& dir,
                                    bool caching, const std::string& last, long long rowId,
                                    const SyncCacheReader::NameOnly& nameOnly) {
        if (mAt == mPage.size()) {
            if (mRead && mPage.size() < static_cast<size_t>(ReaderStmt::NEXT_CHILDREN_PAGE)) return nullptr;
            reader.getNextFilesUsingPathAndName(folderId, dir, last, rowId, caching, mPage, nameOnly);
            mRead = true;
            mAt = 0;
            if (mPage.empty()) return nullptr;
        }
        return &mPage[mAt++];
    }
    // Another folder: its rows are read anew.
    void restart() {
        mPage.clear();
        mAt = 0;
        mRead = false;
    }

private:
    std::deque<SyncCacheReader::ChildRow> mPage;
    size_t mAt = 0;
    bool mRead = false;
};

}  // namespace

bool FolderData::rootAllowsDeletedCheck(SyncCacheWriter* writer) {
    FolderRootRecord::Root current;
    const FSUtils::ItemPresence presence = FolderRootRecord::read(realPath, current);
    if (presence != FSUtils::ITEM_PRESENT) {
        DlogFunc(DLOG_WARNING, "Local path %s of folder %lld cannot be found (errno %d): no check for deleted files",
                 realPath.c_str(), folderId, errno);
        if (presence == FSUtils::ITEM_MISSING) mStatus->addStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
        return false;
    }
    // A file system mounted over the root (or the root's own one gone from
    // under a mount point) shows other items, not deleted ones.
    FolderRootRecord::Root recorded;
    if (FolderRootRecord(writer, folderId).load(recorded) && recorded.id.getFsIdLength() &&
        !sameFileSystemId(recorded.id, current.id)) {
        DlogFunc(DLOG_WARNING,
                 "Local path %s of folder %lld is on another file system than its files: no check for deleted files",
                 realPath.c_str(), folderId);
        mStatus->addStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
        return false;
    }
    return checkRoot(writer) == RootState::SAME;
}

void FolderData::removeDeletedFilesWithIterator(SyncCacheFileSystemScanner* scanner, const std::string& startPath,
                                                bool isFullScan, bool fix4GbFiles, const SettledDirs* settled) {
    if (cloudSync->shouldTermFullScan()) return;
    SyncCacheReader* reader = scanner->getReader();
    SyncCacheWriter* writer = scanner->getWriter();
    if (!rootAllowsDeletedCheck(writer)) return;
    // A sub-tree the scan settled had each of its rows held against the
    // listing it had just read: all in place, nothing here would change.
    const auto isSettled = [&](const std::string& path) {
        if (!settled) return false;
        const auto found = settled->find(path);
        if (found == settled->end()) return false;
        if (isFullScan)
            for (long long row = 0; row < found->second; ++row) cloudSync->increaseFilesCheckedForDeleteCounter();
        return true;
    };
    if (isSettled(startPath)) return;
    const long long scanNumber = cloudSync->getFullScanId();
    ScanMode walkMode = SCAN_BASELINE;
    std::string newPrefix;
    File top;
    top.setFile("", "", localFS.get());
    if (!isFullScan || subTreeScanMode(&top, SCAN_BASELINE) == SCAN_NEW) {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "%s: check for deleted files in folder %lld - new since snapshot #%lld", kWalk,
                     folderId, scanNumber);
        walkMode = SCAN_NEW;
        newPrefix = "*";
    }

    std::string dir = startPath;
    std::string last;
    long long rowId = -1;
    // The rows of the folders entered, where the walk goes on after each,
    // and the names on disk of each folder of the way down.
    std::vector<long long> enteredRows;
    std::vector<DirectoryNames> listed;
    listed.emplace_back(realPath + "/" + dir);
    ChildPages children;
    // A row of an item listed on disk is looked at for its type alone, unless
    // files near 4 GiB are looked for: their versions are needed then.
    SyncCacheReader::NameOnly listedName;
    if (!fix4GbFiles) listedName = [&listed](const std::string& name) { return listed.back().has(name); };
    int changed = 0;
    for (;;) {
        SyncCacheReader::ChildRow* child =
            children.next(*reader, folderId, dir, isCaching(dir), last, rowId, listedName);
        if (cloudSync->shouldTermFullScan()) break;
        if (!child) {
            if (dir == startPath) break;
            if (isFullScan && newPrefix == dir) newPrefix.clear();
            const std::string finished = dir;
            CloudUtils::splitFile(finished, dir, last);
            rowId = enteredRows.back();
            enteredRows.pop_back();
            listed.pop_back();
            children.restart();
            const std::string fullPath = realPath + "/" + finished;
            if (FSUtils::getItemPresence(fullPath.c_str()) == FSUtils::ITEM_MISSING) {
                CloudFile own;
                if (reader->getLocalFile(folderId, dir, last, own) && own.mUniqueId.inode != 0)
                    changed += checkFileForDelete(&own, finished, writer, isFullScan);
            }
            continue;
        }
        CloudFile& row = child->file;
        rowId = child->rowId;
        if (isFullScan) cloudSync->increaseFilesCheckedForDeleteCounter();
        const std::string relative = row.getRelativeName();
        last = row.mName;
        if (row.mFileInfo.type == FSUtils::DIR_TYPE) {
            const ScanMode mode = newPrefix.empty() ? walkMode : SCAN_NEW;
            const std::string fullPath = realPath + "/" + relative;
            bool enter = !isSettled(relative);
            if (enter && FSUtils::getItemPresence(fullPath.c_str()) != FSUtils::ITEM_MISSING) {
                File sub;
                sub.setFile(row.mPath, row.mName, localFS.get());
                if (subTreeScanMode(&sub, mode) == SCAN_NO_CHANGES) {
                    enter = false;
                    if (gDLevel & DBG_BACKUP)
                        DlogFunc(DLOG_DEBUG, "%s: skipped dir '%s' - no changes since snapshot", kWalk,
                                 relative.c_str());
                }
            }
            if (enter) {
                if (mode == SCAN_NEW && isFullScan && newPrefix.empty()) {
                    newPrefix = relative;
                    if (gDLevel & DBG_BACKUP)
                        DlogFunc(DLOG_DEBUG, "%s: scan subtree '%s' - new since snapshot", kWalk, relative.c_str());
                }
                dir = relative;
                last.clear();
                enteredRows.push_back(rowId);
                listed.emplace_back(realPath + "/" + relative);
                children.restart();
                rowId = -1;
            }
        } else if (row.mUniqueId.inode == 0) {
            cloudSync->insertFileToDownloadQueue(folderId, writer, reader, &row);
        } else {
            const std::string fullPath = realPath + "/" + relative;
            const FSUtils::ItemPresence presence = listed.back().presenceOf(row.mName, fullPath);
            // Only a present item that is no special file leaves its row as it is.
            if (!child->whole && (presence != FSUtils::ITEM_PRESENT || FSUtils::isSpecialSystemFile(fullPath.c_str())))
                child->whole = reader->getLocalFile(folderId, row.mPath, row.mName, row);
            if (child->whole) changed += checkScannedFile(&row, relative, writer, isFullScan, fix4GbFiles, presence);
        }
        if (changed > KNOWLEDGE_SAVE_ROWS) {
            saveCloudSyncKnowledge(writer);
            changed = 0;
            writer->wal_checkpoint();
        }
        writer->getSyncCacheInfo()->waitForWalCheckpointIfNeeded();
    }
    if (changed > 0) {
        saveCloudSyncKnowledge(writer);
        writer->wal_checkpoint();
    }
}

int FolderData::checkScannedFile(CloudFile* row, const std::string& relativeName, SyncCacheWriter* writer,
                                 bool isFullScan, bool fix4GbFiles, FSUtils::ItemPresence presence) {
    const int changed = checkFileForDelete(row, relativeName, writer, isFullScan, presence);
    if (!fix4GbFiles || row->mFileInfo.type != FSUtils::FILE_TYPE) return changed;
    const std::string fullPath = realPath + "/" + relativeName;
    FSUtils::FileInfo item;
    if (!FSUtils::getFileInfo(fullPath.c_str(), item, false, false)) return changed;
    const unsigned long long blockKb =
        cloudFolder ? static_cast<unsigned long long>(cloudFolder->getAverageBlockSizeKb()) : 4096ULL;
    if (item.size >= kFourGb && item.size <= kFourGb + blockKb * 4096ULL) {
        DlogFunc(DLOG_INFO, "File %s of %llu bytes is sent again", fullPath.c_str(),
                 static_cast<unsigned long long>(item.size));
        getSyncKnowledge(writer->getReader())
            ->updateCloudSyncKnowledgeFailure(static_cast<ExceptionsTypes::ExceptionType>(0), row->mGvsn);
        saveCloudSyncKnowledge(writer);
    }
    return changed;
}

int FolderData::checkFileForDelete(CloudFile* row, const std::string& relativeName, SyncCacheWriter* writer,
                                   bool isFullScan) {
    return checkFileForDelete(row, relativeName, writer, isFullScan,
                              FSUtils::getItemPresence((realPath + "/" + relativeName).c_str()));
}

int FolderData::checkFileForDelete(CloudFile* row, const std::string& relativeName, SyncCacheWriter* writer,
                                   bool isFullScan, FSUtils::ItemPresence presence) {
    const std::string fullPath = realPath + "/" + relativeName;
    switch (presence) {
        case FSUtils::ITEM_UNREADABLE:
            DlogFunc(DLOG_WARNING, "Cannot look up %s (errno %d): its record stays", fullPath.c_str(), errno);
            return 0;
        case FSUtils::ITEM_MISSING:
            if (!isItemGone(fullPath, *row)) return 0;
            return deleteScannedFile(row, writer, isFullScan);
        case FSUtils::ITEM_PRESENT: break;
    }
    if (row->mFileInfo.type == FSUtils::DIR_TYPE || !FSUtils::isSpecialSystemFile(fullPath.c_str())) return 0;
    writer->deleteCloudFileFromTable(folderId, row);
    writer->deleteFilesUnderPath(folderId, relativeName);
    return 1;
}

int FolderData::deleteScannedFile(CloudFile* row, SyncCacheWriter* writer, bool isFullScan) {
    if (fileChangeListener) {
        const int location = fileChangeListener->isFileExistInFileSystem(row);
        if (location != 0) {
            DlogFunc(DLOG_INFO,
                     "deleteScannedFile: File %s %s in file system. avoid mark as deleted (inode %lld, folder %lld)",
                     row->getRelativeName().c_str(),
                     location == FileChangeListener::FILE_EXISTS ? "exists" : "location is unknown",
                     row->mUniqueId.inode, folderId);
            return 0;
        }
    }
    if (isInExcludeFolders(row->mPath, row->mName)) return 0;
    if (!row->mPath.empty() && FSUtils::isStub((realPath + "/" + row->mPath).c_str())) return 0;
    if (isFullScan) cloudSync->increaseRemoveDeletedFilesCounter();
    const long long version = writer->setFileDeletedByGvsn(folderId, row->mGvsn, getFileSyncStatus());
    getSyncKnowledge(writer->getReader())
        ->updateCloudSyncKnowledgeSuccess(FileVersion(cloudSync->getDeviceUuid(), version));
    return 1;
}
