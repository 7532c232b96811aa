// Local scans of a synced folder: walking its tree on disk into the
// scanner's table of local files, and applying that table to the files
// table in batches.
#include "libcloudBackup/syncEngine/FolderData.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/LocalFilesIterator.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/FilesInsertIterator.h"
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/FileChangeListener.h"
#include "libcloudBackup/syncTransfer/StubScanScopedLock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

const char* modeText(FolderData::ScanMode mode) {
    switch (mode) {
        case FolderData::SCAN_NEW: return "new";
        case FolderData::SCAN_BASELINE: return "updated";
        case FolderData::SCAN_NO_CHANGES: break;
    }
    return "no changes";
}

std::string joined(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

// A link that resolves to nothing but itself says nothing of what it
// replaced.
bool isLinkLoop(const std::string& fullPath) {
    struct stat target;
    return ::stat(fullPath.c_str(), &target) != 0 && errno == ELOOP;
}

// The order the files table matches names in.
struct LikeTheCache {
    bool operator()(const std::string& a, const std::string& b) const {
        return SyncCacheBase::macNoCaseCollatingFunc(nullptr, static_cast<int>(a.size()), a.data(),
                                                     static_cast<int>(b.size()), b.data()) < 0;
    }
};

// Whether two entries may share one row. Between names of ASCII alone the
// cache's order holds two equal only when they differ in letter case at
// most: such names lowered hash alike, so a directory whose hashes all
// differ, the common one, is told without sorting its names by that order.
bool mayHoldCaseConflicts(const std::vector<File>& entries) {
    std::vector<std::pair<uint64_t, size_t>> hashes;
    hashes.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        uint64_t hash = 14695981039346656037ULL;
        for (const char c : entries[i].getName()) {
            if (static_cast<unsigned char>(c) >= 0x80) return true;
            hash = (hash ^ static_cast<uint64_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c)) * 1099511628211ULL;
        }
        hashes.emplace_back(hash, i);
    }
    std::sort(hashes.begin(), hashes.end());
    const LikeTheCache before;
    // Within a run of one hash, names that merely collide may stand between twins.
    for (size_t start = 0, end = 0; start < hashes.size(); start = end) {
        end = start + 1;
        while (end < hashes.size() && hashes[end].first == hashes[start].first) ++end;
        for (size_t i = start; i < end; ++i)
            for (size_t j = i + 1; j < end; ++j) {
                const std::string& a = entries[hashes[i].second].getName();
                const std::string& b = entries[hashes[j].second].getName();
                if (!before(a, b) && !before(b, a)) return true;
            }
    }
    return false;
}

// What the deleted-file check would read at a directory, held against the
// scan's listing of it: the names of its rows of directories, which hold
// rows of their own. None when any live row's item is not listed by that
// name at that path (the check looks at those itself).
std::optional<std::vector<std::string>> rowsInPlace(const std::vector<SyncCacheReader::PlaceRow>& rows,
                                                    const std::string& dirPath, std::vector<File>& entries) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (File& entry : entries)
        if (!FSUtils::isSpecialSystemFile(entry.getInfo())) names.emplace_back(entry.getName());
    std::sort(names.begin(), names.end());
    std::vector<std::string> dirs;
    for (const SyncCacheReader::PlaceRow& row : rows) {
        if (!row.live) continue;
        if (!row.inode || *row.inode == 0 || row.path != dirPath) return std::nullopt;
        if (!std::binary_search(names.begin(), names.end(), std::string_view(row.name))) return std::nullopt;
        if (row.type == FSUtils::DIR_TYPE) dirs.push_back(row.name);
    }
    return dirs;
}

// A directory is settled when its rows are in place and every directory
// below it (on disk or in its rows) is; its settled children then go, so
// that a whole unchanged tree is one entry.
void settle(FolderData::SettledDirs& settled, const std::string& dirPath, const std::vector<std::string>& rowDirs,
            const std::vector<std::string>& subDirs, long long items) {
    for (const std::string& sub : subDirs) {
        const auto found = settled.find(sub);
        if (found == settled.end()) return;
        items += found->second;
    }
    for (const std::string& name : rowDirs)
        if (settled.count(joined(dirPath, name)) == 0) return;
    for (const std::string& sub : subDirs) settled.erase(sub);
    settled[dirPath] = items;
}

}  // namespace

bool FolderData::folderLocalFileSystemFullScan(SyncCacheFileSystemScanner* scanner, bool fix4GbFiles,
                                               bool fixPopulate) {
    scanner->clearFromLocalFilesTable(true);
    scanIdentities.clear();
    long long nextVersion = cloudSync->getMaxVersionNumber() + 1;
    int localFilesCounter = 0;
    File top;
    top.setFile("", "", localFS.get());
    // Files near 4 GiB are looked at by the check itself.
    SettledDirs settled;
    if (!localFileSystemScan(&top, localFilesCounter, scanner, true, nextVersion, SCAN_BASELINE, fixPopulate, false,
                             fix4GbFiles ? nullptr : &settled)) {
        DlogFunc(DLOG_ERROR, "Failed in scanning files on folder %lld", folderId);
        return false;
    }
    if (localFilesCounter > 0 && !cloudSync->shouldTermFullScan()) {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "updateFilesFromLocalFiles: folder='%s' localFilesCounter=%d", name.c_str(),
                     localFilesCounter);
        updateChangedFiles(scanner, true, nextVersion);
        if (!cloudSync->shouldTermFullScan()) {
            nextVersion = cloudSync->getMaxVersionNumber() + 1;
            scanner->clearFromLocalFilesTable(true);
            localFilesCounter = 0;
        }
    }
    cloudSync->setCheckedForDeleteTotalToScanned();
    DlogFunc(DLOG_INFO, "Check for deleted files on folder %lld", folderId);
    removeDeletedFilesWithIterator(scanner, "", true, fix4GbFiles, &settled);
    DlogFunc(DLOG_INFO, "Finish checking for deleted files on folder %lld", folderId);
    return true;
}

bool FolderData::localFileSystemScanPath(File* dir, SyncCacheFileSystemScanner* scanner, bool isFullScan,
                                         long long& nextVersion, bool fixPopulate, bool forceScan) {
    int localFilesCounter = 0;
    const bool scanned = localFileSystemScan(dir, localFilesCounter, scanner, isFullScan, nextVersion,
                                             isFullScan ? SCAN_BASELINE : SCAN_NEW, fixPopulate, forceScan, nullptr);
    if (scanned && localFilesCounter > 0 && !cloudSync->shouldTermFullScan())
        updateFilesFromLocalFiles(scanner, localFilesCounter, isFullScan, nextVersion);
    return scanned;
}

bool FolderData::scanChangedFolder(SyncCacheFileSystemScanner* scanner,
                                   const SyncEngineServices::ChangedFolderForScan& request) {
    // A folder without a local path has nothing to scan.
    if (!localFS) return false;
    scanner->clearFromLocalFilesTable(false);
    scanIdentities.clear();
    long long nextVersion = cloudSync->getMaxVersionNumber() + 1;
    int localFilesCounter = 0;
    std::string path, leaf;
    CloudUtils::splitFile(request.path, path, leaf);
    File dir;
    dir.setFile(path, leaf, localFS.get());
    SettledDirs settled;
    if (!localFileSystemScan(&dir, localFilesCounter, scanner, false, nextVersion, SCAN_NEW, false,
                             request.userRequest, &settled))
        return false;
    if (localFilesCounter > 0) updateFilesFromLocalFiles(scanner, localFilesCounter, false, nextVersion);
    if (!cloudSync->shouldTermFullScan())
        removeDeletedFilesWithIterator(scanner, request.path, false, false, &settled);
    return true;
}

void FolderData::requeueForScan(const std::string& path, bool forceScan) {
    cloudSync->pushChangedFolderForScanToFront({folderId, path, false, forceScan});
}

bool FolderData::localFileSystemScan(File* dir, int& localFilesCounter, SyncCacheFileSystemScanner* scanner,
                                     bool isFullScan, long long& nextVersion, ScanMode mode, bool fixPopulate,
                                     bool forceScan, SettledDirs* settled) {
    const long long scanNumber = cloudSync->getFullScanId();
    const ScanMode dirMode = subTreeScanMode(dir, mode);
    long long lastScanNumber = -1;
    FileChangeListener::Watch* watch = addWatchDir(dir, lastScanNumber);
    const bool record = forceScan || (dirMode != SCAN_NO_CHANGES && lastScanNumber != scanNumber);
    const std::string dirPath = dir->getRelFileName();
    SyncCacheReader* reader = scanner->getReader();
    if (fixPopulate && !dirPath.empty() && reader->shouldFixPopulate(folderId, dirPath)) {
        DlogFunc(DLOG_INFO, "localFileSystemScan: Fixing populate files in path '%s' (folder: %lld)",
                 dirPath.c_str(), folderId);
        cloudSync->populateFiles(folderId, dirPath, true);
    }

    std::vector<std::string> subDirs;
    std::vector<File> entries;
    const bool listed = listDirectory(dirPath, record, entries);
    // The directory's rows, read once here for its items, are held against
    // this listing for the deleted-file check now rather than read and
    // listed again by it.
    std::optional<std::vector<std::string>> rowDirs;
    if (settled && record && listed) rowDirs = rowsInPlace(scanner->placeRows(folderId, dirPath), dirPath, entries);
    long long kept = 0;
    for (File& entry : entries) {
        if (cloudSync->shouldTermFullScan()) break;
        if (isFullScan) cloudSync->increaseScanningCounter();
        const bool isDir = entry.getInfo().type == FSUtils::DIR_TYPE;
        if (entry.getInfo().isStub) {
            if (!checkScannedStub(entry, scanner)) continue;
        }
        const ScannedItem item = updateFileFromFileSystemUsingDB(&entry, record, scanner, isFullScan);
        if (item == ScannedItem::Skipped) continue;
        ++kept;
        if (item == ScannedItem::Recorded && ++localFilesCounter >= BATCH_SIZE) {
            updateFilesFromLocalFiles(scanner, localFilesCounter, isFullScan, nextVersion);
            if (cloudSync->shouldTermFullScan()) break;
        }
        if (isDir && !entry.getInfo().isStub) subDirs.push_back(entry.getRelFileName());
    }

    if (cloudSync->shouldTermFullScan()) {
        if (!isFullScan) requeueForScan(dirPath, forceScan);
        return false;
    }
    // Not one line per directory unless traced: a folder may hold thousands
    // at its top.
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "localFileSystemScan: %s dir '%s' - %s since snapshot", record ? "scanned" : "skipped",
                 dirPath.c_str(), modeText(dirMode));
    if (watch && record && fileChangeListener)
        fileChangeListener->setWatchDirScanned(folderId, static_cast<long long>(reinterpret_cast<intptr_t>(watch)),
                                               scanNumber);
    for (size_t i = 0; i < subDirs.size(); ++i) {
        std::string path, leaf;
        CloudUtils::splitFile(subDirs[i], path, leaf);
        File sub;
        sub.setFile(path, leaf, localFS.get());
        if (localFileSystemScan(&sub, localFilesCounter, scanner, isFullScan, nextVersion, dirMode, fixPopulate,
                                forceScan, settled))
            continue;
        if (!cloudSync->shouldTermFullScan()) continue;
        if (!isFullScan) {
            // Last first, so that the queue keeps the walk's order.
            for (size_t j = subDirs.size(); j > i + 1; --j) requeueForScan(subDirs[j - 1], forceScan);
        }
        return false;
    }
    if (cloudSync->shouldTermFullScan()) return false;
    if (rowDirs) settle(*settled, dirPath, *rowDirs, subDirs, kept);
    return true;
}

bool FolderData::listDirectory(const std::string& dirPath, bool record, std::vector<File>& entries) {
    bool listed = true;
    try {
        std::unique_ptr<LocalFilesIterator> listing(localFS->list(dirPath, nullptr, false));
        // The scan reads an item's attributes itself where the folder syncs
        // them; of the listing it needs the stub marks.
        listing->setXattrReading(FSUtils::XATTR_STUB_MARKS);
        while (listing->nextImpl()) {
            File& entry = listing->getFile();
            if (entry.getInfo().type == FSUtils::NO_INFO) {
                DlogFunc(DLOG_WARNING, "Cannot read %s (errno %d): left as it is", entry.getFullFileName().c_str(),
                         errno);
                continue;
            }
            if (entry.getInfo().type == FSUtils::LINK_TYPE && isLinkLoop(entry.getFullFileName())) {
                DlogFunc(DLOG_WARNING, "%s is a loop of links: left as it is", entry.getFullFileName().c_str());
                continue;
            }
            if (!record && entry.getInfo().type != FSUtils::DIR_TYPE) continue;
            entries.push_back(entry);
        }
    } catch (const Exception& ex) {
        // Its rows stay: the deleted-file check only removes what is missing.
        DlogFunc(DLOG_WARNING, "Cannot list %s in folder %lld, skipped: %s", dirPath.c_str(), folderId,
                 ex.getFullText().c_str());
        listed = false;
    }
    if (caseAnswer == CaseProbe::CASE_SENSITIVE) dropCaseConflicts(dirPath, entries);
    return listed;
}

// Two entries whose names differ only in letter case would share one row:
// the one that has its row keeps it, the other is not synced (nor anything
// below it).
void FolderData::dropCaseConflicts(const std::string& dirPath, std::vector<File>& entries) {
    if (!mayHoldCaseConflicts(entries)) return;
    // Indices sorted by the cache's order (in listing order among equals):
    // each run of equal names is one group, found without copying a name.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const LikeTheCache before;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return before(entries[a].getName(), entries[b].getName()); });
    std::vector<bool> dropped(entries.size(), false);
    SyncCacheReader* reader = cloudSync->getSyncCacheWriter() ? cloudSync->getSyncCacheWriter()->getReader() : nullptr;
    for (size_t start = 0, end = 0; start < order.size(); start = end) {
        end = start + 1;
        while (end < order.size() && !before(entries[order[start]].getName(), entries[order[end]].getName())) ++end;
        if (end - start < 2) continue;
        const std::vector<size_t> same(order.begin() + static_cast<std::ptrdiff_t>(start),
                                       order.begin() + static_cast<std::ptrdiff_t>(end));
        size_t kept = same.front();
        CloudFile row;
        if (reader && reader->getLocalFile(folderId, dirPath, entries[kept].getName(), row)) {
            for (size_t index : same)
                if (entries[index].getName() == row.mName) kept = index;
        } else {
            for (size_t index : same)
                if (entries[index].getName() < entries[kept].getName()) kept = index;
        }
        for (size_t index : same) {
            if (index == kept) continue;
            dropped[index] = true;
            DlogFunc(DLOG_WARNING, "Case conflict in folder %lld: %s is not synced, since %s differs only in letter case",
                     folderId, entries[index].getRelFileName().c_str(), entries[kept].getRelFileName().c_str());
        }
    }
    size_t out = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!dropped[i]) entries[out++] = entries[i];
    entries.resize(out);
}

// A stub is looked at under the stub lock of its path, so that its
// download does not run meanwhile; false skips it.
bool FolderData::checkScannedStub(File& entry, SyncCacheFileSystemScanner* scanner) {
    const std::string fullPath = entry.getFullFileName();
    StubScanScopedLock lock(cloudSync->getStubScanSynchronizer(), fullPath);
    SyncCacheReader* reader = scanner->getReader();
    const FileUniqueId seen = FSUtils::getFileUniqueID(fullPath.c_str());
    CloudFile row;
    bool isRename = false;
    if (!reader->getLocalFile(folderId, entry.getRelFolder(), entry.getName(), row)) {
        if (seen.inode == 0 || !reader->getLocalFile(folderId, seen, row)) {
            DlogFunc(DLOG_ERROR, "Ignore stub, stub %s was not found in DB", fullPath.c_str());
            return false;
        }
        isRename = true;
    }
    if (!row.mDeleted && row.mUniqueId.inode == 0 && seen.inode != 0) {
        const FileUniqueId now = FSUtils::getFileUniqueID(fullPath.c_str());
        cloudSync->getSyncCacheWriter()->updateFileInode(folderId, row.mGuid,
                                                         now.inode != 0 && now != seen ? now : seen);
    }
    if (entry.getInfo().type != FSUtils::DIR_TYPE &&
        (!cloudSync->isStubsEnabled() || cloudSync->isPinnedByCachingModule(folderId, row.mPath)))
        cloudSync->insertFileToDownloadQueue(folderId, cloudSync->getSyncCacheWriter(), reader, &row);
    return shouldUpdateStubInDB(entry.getInfo(), row, isRename);
}

FolderData::ScanMode FolderData::subTreeScanMode(File*, ScanMode mode) {
    if (mode != SCAN_BASELINE) return mode;
    // No provider of baseline snapshots exists in this build.
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "No baseline snapshot for scan #%lld - treating as new", cloudSync->getFullScanId());
    return SCAN_NEW;
}

FileChangeListener::Watch* FolderData::addWatchDir(File* dir, long long& lastScanNumber) {
    if (!fileChangeListener || dir->getInfo().type != FSUtils::DIR_TYPE) return nullptr;
    return fileChangeListener->addWatchDir(folderId, dir->getFullFileName(), lastScanNumber);
}

FolderData::ScannedItem FolderData::updateFileFromFileSystemUsingDB(File* entry, bool record,
                                                                    SyncCacheFileSystemScanner* scanner,
                                                                    bool isFullScan) {
    FileInfoForDB info;
    if (!getFileInfoForDB(entry, info, scanner->getWriter(), extendedAttributesEnabled)) return ScannedItem::Skipped;
    if (record && scanner->insertToLocalFilesTable(folderId, info.path, info.name, info.uniqueId, info.attr,
                                                   info.modifiedDate, info.md5, isFullScan))
        return ScannedItem::Recorded;
    return ScannedItem::Visited;
}

void FolderData::updatePathAndNameFromFileSystem(const std::string&, File* entry, FileInfoForDB& info) {
    info.path = entry->getRelFolder();
    info.name = entry->getName();
}

bool FolderData::isSkippedName(const std::string& path, const std::string& itemName) {
    return itemName == ".conflicts" || path.find(".conflicts") != std::string::npos ||
           joined(path, itemName).find(".zovra.tmp") != std::string::npos;
}

bool FolderData::getFileInfoForDB(File* entry, FileInfoForDB& info, SyncCacheWriter* writer, bool withExtended) {
    const std::string fullPath = entry->getFullFileName();
    updatePathAndNameFromFileSystem(fullPath, entry, info);
    if (isSkippedName(info.path, info.name)) return false;
    FSUtils::FileInfo& item = entry->getInfo();
    if (FSUtils::isSpecialSystemFile(item)) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Cloudsync scan: skipping junction point %s", fullPath.c_str());
        return false;
    }
    if (withExtended) cloudSync->updateFileInfoWithAdditionalAttr(fullPath, item);
    info.attr = CloudUtils::syncToString(item, fullPath, withExtended);
    info.uniqueId = scanIdentities.of(fullPath, item);
    if (info.uniqueId.inode == 0) return false;
    if (item.type == FSUtils::DIR_TYPE) {
        if (isInExcludeFolders(info.path, info.name)) return false;
    } else if (cloudSync->isInExcludeList(info.name, info.path, info.name)) {
        writer->deleteExcludeFile(folderId, info.path, info.name);
        return false;
    }
    info.modifiedDate = item.writeTime;
    info.md5 = CloudUtils::calcMD5MetaDataSync(item, withExtended);
    return true;
}

void FolderData::updateFilesFromLocalFiles(SyncCacheFileSystemScanner* scanner, int& localFilesCounter,
                                           bool isFullScan, long long& nextVersion) {
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "updateFilesFromLocalFiles: folder='%s' localFilesCounter=%d", name.c_str(),
                 localFilesCounter);
    updateChangedFiles(scanner, isFullScan, nextVersion);
    if (cloudSync->shouldTermFullScan()) return;
    nextVersion = cloudSync->getMaxVersionNumber() + 1;
    scanner->clearFromLocalFilesTable(isFullScan);
    localFilesCounter = 0;
}

void FolderData::updateChangedFiles(SyncCacheFileSystemScanner* scanner, bool isFullScan, long long nextVersion) {
    if (cloudSync->shouldTermFullScan()) return;
    SyncCacheWriter* writer = scanner->getWriter();
    SyncCacheReader* reader = scanner->getReader();
    SyncKnowledge* knowledge = getSyncKnowledge(reader);
    std::vector<std::string> rereads;
    try {
        std::unique_ptr<FilesInsertIterator> changed =
            scanner->queryChangedFiles(folderId, nextVersion, isFullScan, extendedAttributesEnabled,
                                       caseAnswer == CaseProbe::CASE_SENSITIVE
                                           ? SyncCacheFileSystemScanner::NameMatch::Exact
                                           : SyncCacheFileSystemScanner::NameMatch::Collated);
        // The batch's rows share one commit: one per row wrote the pages it
        // touched to the log again each time. Knowledge takes a version only
        // once its row is in.
        std::vector<FileVersion> written;
        bool anyChanged = false;
        SyncCacheTransaction transaction(*writer);
        while (changed->nextImpl()) {
            if (cloudSync->shouldTermFullScan()) break;
            anyChanged = true;
            CloudFile* item = changed->getCloudFile();
            // Read again only against another device's row: the listing's
            // stat is moments old, and most rows have none.
            const auto attrNow = [this, item] { return getFileAttributesFromFileSystem(item); };
            if (caseAnswer == CaseProbe::CASE_SENSITIVE && changed->hasRowAtPlace())
                retireCaseRenamedRow(*item, writer);
            const int result = writer->insertFromLocalFilesTableToFilesTable(
                folderId, item, nextVersion, attrNow, getFileSyncStatus(), extendedAttributesEnabled,
                fileChangeListener.get());
            if (result == 1)
                rereads.push_back(item->getRelativeName());
            else if (result == 0)
                written.push_back(item->mGvsn);
        }
        if (!transaction.commit()) throw Exception("The scan's batch of rows was rolled back");
        changed.reset();
        // A batch of unchanged items wrote nothing: saving the same knowledge
        // again would cost a commit and its sync, and make every reader of
        // the cache drop its pages.
        if (!anyChanged) return;
        for (const FileVersion& version : written) knowledge->updateCloudSyncKnowledgeSuccess(version);
        // Read again once the scanner's lock is free.
        for (const std::string& relative : rereads) folderLocalFileSystemUpdateFile(relative, writer);
        saveCloudSyncKnowledge(writer);
        writer->wal_checkpoint();
    } catch (const Exception& ex) {
        try {
            saveCloudSyncKnowledge(writer);
            writer->wal_checkpoint();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to save the knowledge after a failed scan: %s\n", e.what());
        }
        throw Exception(ex);
    }
}

// On a case-sensitive folder the files table still matches names without
// case: an item whose name differs only in case from a live row whose own
// item is gone must not take that row over. The row becomes a tombstone
// (by the missing-item rule) and the item gets a row of its own.
void FolderData::retireCaseRenamedRow(CloudFile& item, SyncCacheWriter* writer) {
    CloudFile row;
    if (!writer->getReader()->getLocalFile(folderId, item.mPath, item.mName, row)) return;
    if (row.mName == item.mName && row.mPath == item.mPath) return;
    if (row.mUniqueId.inode != 0 && row.mUniqueId.inode == item.mUniqueId.inode) return;
    const std::string relative = row.getRelativeName();
    if (FSUtils::getItemPresence((realPath + "/" + relative).c_str()) != FSUtils::ITEM_MISSING) return;
    if (checkFileForDelete(&row, relative, writer, false) == 1) {
        item.mGuid.device = cloudSync->getDeviceUuid();
        item.mGuid.version = item.mGvsn.version;
    }
}

std::string FolderData::getFileAttributesFromFileSystem(CloudFile* row) {
    const std::string fullPath = realPath + "/" + row->getRelativeName();
    FSUtils::FileInfo item;
    if (!FSUtils::getFileInfo(fullPath.c_str(), item, false, false)) return std::string();
    if (extendedAttributesEnabled) cloudSync->updateFileInfoWithAdditionalAttr(fullPath, item);
    return CloudUtils::syncToString(item, fullPath, extendedAttributesEnabled);
}

bool FolderData::folderLocalFileSystemUpdateFile(const std::string& relativeName, SyncCacheWriter* writer) {
    std::string path, leaf;
    CloudUtils::splitFile(relativeName, path, leaf);
    File entry;
    entry.setFile(path, leaf, localFS.get());
    const std::string fullPath = entry.getFullFileName();
    DlogFunc(DLOG_INFO, "folderLocalFileSystemUpdateFile: Try to update file %s from filesystem", fullPath.c_str());
    try {
        if (entry.getInfo().type == FSUtils::NO_INFO) return false;
        FileInfoForDB info;
        if (!getFileInfoForDB(&entry, info, writer, extendedAttributesEnabled)) return false;
        long long lastScanNumber = -1;
        addWatchDir(&entry, lastScanNumber);
        CloudFile row;
        const bool changed =
            writer->insertToFilesTableIfFileUpdated(folderId, info, row, getFileSyncStatus(), extendedAttributesEnabled);
        if (changed) getSyncKnowledge(writer->getReader())->updateCloudSyncKnowledgeSuccess(row.mGvsn);
        return changed;
    } catch (const Exception& ex) {
        DlogFunc(DLOG_ERROR, "folderLocalFileSystemUpdateFile: Failed to update file %s from filesystem. error %s",
                 fullPath.c_str(), ex.getFullText().c_str());
        return false;
    }
}
