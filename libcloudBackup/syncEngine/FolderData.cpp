/*
 * Sets up one synced folder, attaches it to the portal and answers for its state afterwards. The
 * constructor prepares the local root and finds its local user; an encrypted folder then needs
 * setFolderEncryptedData to succeed before createCloudSyncFolder can build the transfer
 * parameters. Setup and attach failures are mostly kept as status bits, which shouldAttachFolder
 * and shouldSyncFolder read back as a code to decide what may run. Sync knowledge is loaded on
 * first use and changed in memory, and reaches the cache only through an explicit save.
 * Exclusions, backup history and owner are each guarded by a mutex of their own.
 */
#include "libcloudBackup/syncEngine/FolderData.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/UserAccess.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/FolderRootRecord.h"
#include "libcloudBackup/syncTransfer/FileChangeListener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

FolderData::FolderData(SyncEngineServices* cloudSync, long long folderId, const std::string& name,
                       const std::string& localPath, const std::string& realPath, const FolderScope& scope,
                       bool fromTemplate, bool isDefaultPath, std::unique_ptr<CaseProbe> probe)
    : cloudSync(cloudSync),
      folderId(folderId),
      name(name),
      localPath(localPath),
      realPath(realPath),
      scope(scope.scope),
      scopeName(scope.scopeName),
      owner(scope.owner),
      fromTemplate(fromTemplate),
      isDefaultPath(isDefaultPath),
      caseProbe(probe ? std::move(probe) : CaseProbe::create()),
      mStatus(std::make_unique<CloudSyncFolderStatus>(folderId, localPath)) {
    // The initializers have already made mStatus and caseProbe, which createRoot uses. Without a
    // real path there is no file system object and no local user, so access checks answer false.
    if (!realPath.empty()) {
        localFS = std::make_unique<LocalFS>(realPath, false);
        downloadLocalFS = std::make_unique<LocalFS>(realPath, false);
        createRoot();
    } else {
        mStatus->setStatus(FOLDER_NO_LOCAL_PATH);
    }
    // Seeded with zero totals and quotas, so that getBackupHistory has the full structure to
    // return before an attach result brings the portal's own history.
    backupHistory = DataSet(DataSet::OBJ, "BackupHistory");
    DataSet lastStatus(DataSet::OBJ);
    lastStatus.setAttribute("lastSyncResult", DataSet(""));
    backupHistory.setAttribute("syncLastStatus", lastStatus);
    backupHistory.setAttribute("totalFiles", DataSet(0LL));
    backupHistory.setAttribute("totalSize", DataSet(0LL));
    DataSet quota(DataSet::OBJ);
    quota.setAttribute("accountQuota", DataSet(0LL));
    quota.setAttribute("currentOthersUsage", DataSet(0LL));
    backupHistory.setAttribute("portalQuotaData", quota);
}

// A missing root is made again only for a folder the cache knows nothing
// of: with rows, an empty new root would turn every row into a deletion.
void FolderData::createRoot() {
    struct stat st;
    // lstat does not follow links, so a root that is a dangling link counts as present and nothing
    // is made in its place. The stat further down then fails, no user is found, and the folder
    // ends without permission.
    if (::lstat(realPath.c_str(), &st) != 0) {
        SyncCacheWriter* writer = cloudSync->getSyncCacheWriter();
        const bool hasRows = writer && FolderRootRecord(writer, folderId).folderHasRows();
        // The parent is everything before the last slash: "/data/docs" gives "/data", while
        // "/docs" has its slash at 0 and gives "/" instead of an empty string.
        const size_t slash = realPath.find_last_of('/');
        const std::string parent = slash == 0 ? "/" : realPath.substr(0, slash);
        struct stat parentStat;
        const bool refused = fromTemplate && !cloudSync->isAllowedTemplateFolder(realPath);
        // The order matters: mkdir comes last, so it runs only when the cache has no rows, the
        // template rule allows the path and the parent exists. The stat also fills parentStat,
        // which lchown needs below. Only one level is made; a missing parent leaves the folder
        // marked as not found.
        if (hasRows || refused || ::stat(parent.c_str(), &parentStat) != 0 || ::mkdir(realPath.c_str(), 0700) != 0) {
            DlogFunc(DLOG_WARNING, "Local path %s of folder %lld is missing", realPath.c_str(), folderId);
            mStatus->setStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
            return;
        }
        // The daemon runs as root: the new root belongs to whoever owns
        // the place it was made in, and to nobody else.
        if (::lchown(realPath.c_str(), parentStat.st_uid, parentStat.st_gid) != 0)
            DlogFunc(DLOG_ERROR, "Failed to give %s its parent's owner: errno %d", realPath.c_str(), errno);
    }
    // The owner of the root, with links followed, becomes the identity for later access checks. If
    // the stat or the credential lookup fails, haveUser stays false and checkAccess refuses
    // everything.
    if (::stat(realPath.c_str(), &st) == 0) {
        std::string userName;
        haveUser = ZVGetCredsByUID(st.st_uid, user, userName) == 0;
    }
    // Set only after the user is known, because checkPermissionToPath depends on it. The
    // permission and probe results are applied after FOLDER_CREATED, the probe's last.
    mStatus->setStatus(FOLDER_CREATED);
    if (!checkPermissionToPath(realPath)) mStatus->setStatus(FOLDER_NO_PERMISSION);
    caseAnswer = caseProbe->probe(realPath);
    if (caseAnswer == CaseProbe::PROBE_FAILED) mStatus->setStatus(FOLDER_CASE_PROBE_FAILED);
}

FolderData::~FolderData() {
    // Saving the cleared knowledge matters as much as clearing it: the next FolderData for this
    // folder reads its knowledge from the cache and would otherwise get the old state back. The
    // engine must still be alive here, since it supplies the writer.
    if (syncKnowledge && resetKnowledgeOnDestroy) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Reset knowledge for folder %lld", folderId);
        syncKnowledge->clear();
        if (SyncCacheWriter* writer = cloudSync->getSyncCacheWriter()) syncKnowledge->saveCloudSyncKnowledgeToDB(writer);
    }
}

void FolderData::restartSyncFolder() {
    restartRequested = true;
    cloudSync->setRestartSync();
}

// Checks as the folder's local user, not as the daemon. Reading needs the item to exist; modifying
// also accepts a missing item, as long as its parent directory lets the user create it.
bool FolderData::checkAccess(const std::string& path, bool modify) {
    if (!haveUser) return false;
    struct stat st;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!modify) {
        if (!exists) return false;
        struct stat target;
        // stat follows a link, so a link to a directory is treated as a directory and also needs
        // X_OK, without which its entries could not be reached.
        const bool isDir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return accessAsUser(user, path.c_str(), R_OK | (isDir ? X_OK : 0), !S_ISLNK(st.st_mode)) == 0;
    }
    // Creating, deleting or renaming an item changes its parent, so the parent is what needs write
    // and search permission. "/a/b.txt" checks "/a", "/b" checks "/", and a bare "b.txt" checks
    // ".".
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (accessAsUser(user, folder.c_str(), W_OK | X_OK, true) != 0) return false;
    // An item that already exists must be writable itself as well; for a missing one the parent's
    // answer is enough.
    return !exists || accessAsUser(user, path.c_str(), W_OK, false) == 0;
}

bool FolderData::checkPermissionToPath(const std::string& path) {
    // The read check fails for a missing path, so a path that could merely be created does not
    // pass here.
    return checkAccess(path, false) && checkAccess(path, true);
}

// Pointers obtained earlier from getFolderKey and getCloudFolder are invalid after this. An
// encrypted folder needs setFolderEncryptedData again before its next createCloudSyncFolder.
void FolderData::resetSyncFolder() {
    folderKey.reset();
    cloudFolder.reset();
}

// ------------------------------------------------------------------ Status

void FolderData::setStatusFromPortal(uint32_t portalBits) {
    mStatus->setStatusFromPortal(portalBits);
    // Every bit goes to the status above, but only the first match in this chain acts: with both
    // the storage node and the database bit set, only the storage node error is reported. The last
    // branch tests bits 3 to 6 (0x78) plus the extended attributes bit, and asks for a restart
    // only while a sync is running.
    if (portalBits & FOLDER_NO_STORAGE_NODE)
        cloudSync->setSyncError("No Storage Node available", 12);
    else if (portalBits & FOLDER_NO_DB_CONNECTION)
        cloudSync->setSyncError("No DB Connection", 12);
    else if (portalBits & FOLDER_CATALOG_READ_ONLY)
        cloudSync->setSyncError("Catalog in read only mode", 23);
    else if ((portalBits & (0x78 | FOLDER_NO_EXTENDED_ATTRIBUTES)) && cloudSync->isCloudSyncRunning())
        cloudSync->setRestartSync();
}

void FolderData::setAttachFolderErrorMsg(int attachResult) {
    // Results 3, 5 and 7 share one status. Any number without a case, such as 2 or 4, becomes the
    // general attach failure.
    switch (attachResult) {
        case 1: mStatus->setStatus(FOLDER_ATTACH_REFUSED); break;
        case 3:
        case 5:
        case 7: mStatus->setStatus(FOLDER_NO_PERMISSION); break;
        case 8: mStatus->setStatus(FOLDER_NO_EXTENDED_ATTRIBUTES); break;
        case 9: mStatus->setStatus(FOLDER_ATTACH_RESULT_9); break;
        default: mStatus->setStatus(FOLDER_ATTACH_FAILED); break;
    }
}

void FolderData::healFolderStatus(SyncCacheReader* reader) {
    // The root is looked at first and needs no reader; after that just one of the two
    // cache-derived bits is refreshed, depending on whether the folder is read-only.
    healRootStatus();
    if (isReadOnly)
        setReadOnlyFolderStatus(reader);
    else
        checkRejectedStatus(reader);
}

void FolderData::healRootStatus() {
    if (realPath.empty() || !(mStatus->getBits() & FOLDER_LOCAL_PATH_NOT_FOUND)) return;
    // Without a writer nothing is checked and the bit stays, so a later call tries again.
    if (SyncCacheWriter* writer = cloudSync->getSyncCacheWriter()) checkRoot(writer);
}

void FolderData::checkRejectedStatus(SyncCacheReader* reader) {
    // This only ever clears the bit, once the cache no longer reports a rejection. While the
    // status code is anything but 12 the cache is not asked.
    if (mStatus->getStatus() == 12 && !reader->isFolderRejectByPolicy(folderId))
        mStatus->removeStatus(FOLDER_REJECTED_BY_POLICY);
}

void FolderData::setReadOnlyFolderStatus(SyncCacheReader* reader) {
    const int code = mStatus->getStatus();
    // Any other code means a different condition is being reported, and the read-only errors bit
    // is then left as it is.
    if (!isReadOnly || (code != 13 && code != CloudSyncFolderStatus::STATUS_OK)) return;
    if (reader->isErrorExistOnReadOnlyFolder(folderId))
        mStatus->addStatus(FOLDER_READ_ONLY_ERRORS);
    else
        mStatus->removeStatus(FOLDER_READ_ONLY_ERRORS);
}

bool FolderData::shouldSyncFolder() const {
    const int code = mStatus->getStatus();
    // Codes 4 to 11, 14 and 15 do not sync, nor does 0 or anything below it. This is stricter than
    // shouldAttachFolder, which lets 5 and 14 through: a folder with one of those codes may be
    // attached but not synced.
    return code == 1 || code == 2 || code == 3 || code == 12 || code == 13 || code > 15;
}

bool FolderData::shouldAttachFolder() const {
    const int code = mStatus->getStatus();
    switch (code) {
        case 4: case 6: case 7: case 8: case 9: case 10: case 11: case 15:
            DlogFunc(DLOG_ERROR, "Folder %s should not be attached. The status of folder %d", name.c_str(), code);
            return false;
        default: return true;
    }
}

// ------------------------------------------------------------------ Attach

bool FolderData::setFolderEncryptedData(const std::string& wrappedKey, const std::string& salt) {
    // The key is built aside and moved in once it is complete. A failed unwrap also drops a key
    // set by an earlier call, so an old key is not kept in use.
    auto key = std::make_unique<FolderKey>();
    FolderKeys::passphraseKey("", salt, key->keyEncryptionKey.data());
    // A key that does not unwrap stays unset, so that the attach fails
    // instead of using whatever the buffer held.
    if (!FolderKeys::getFolderKey(wrappedKey, key->keyEncryptionKey.data(), key->folderKey.data())) {
        DlogFunc(DLOG_ERROR, "Failed to unwrap the key of folder %lld", folderId);
        folderKey.reset();
        return false;
    }
    folderKey = std::move(key);
    return true;
}

namespace {

// An absent attribute gives def, so the default passed by the caller decides how a reply that
// omits the value is read.
bool flag(const DataSet& data, const char* name, bool def) {
    DataSet value = data.getAttributeNoThrow(name);
    return value == DataSet::NullDataSet ? def : value.boolValue();
}

int number(const DataSet& data, const char* name, int def) {
    DataSet value = data.getAttributeNoThrow(name);
    return value == DataSet::NullDataSet ? def : value.intValue();
}

}  // namespace

// Turns the portal's reply into a CloudFolder. Each failure raised as an Exception ends in the
// catch at the bottom, which logs it, marks the attach as failed and returns false.
bool FolderData::createCloudSyncFolder(DataSet attachResult, const FileSyncConfiguration& configuration) {
    try {
        DB* db = cloudSync->getDB();
        if (!db) throw Exception("No configuration to validate the attach result against");
        db->validateType("AttachFolderPortalResult", attachResult);
        DataSet history = attachResult.getAttributeNoThrow("backupHistory");
        // Stored before the later checks, so the history is kept even when the attach fails
        // further down.
        if (history != DataSet::NullDataSet) setBackupHistory(history);
        const int averageBlockSizeKb = number(attachResult, "averageBlockSizeKb", CloudFolder::kDefaultAverageBlockSizeKb);
        const int averageMapFileSizeKb =
            number(attachResult, "averageMapFileSizeKb", CloudFolder::kDefaultAverageMapFileSizeKb);
        // Either side can switch this on and neither can switch it off for the other: a true in
        // the configuration wins over a false in the reply. The mock files switch below works the
        // same way.
        const bool fixedBlockSize = configuration.fixedBlockSize || flag(attachResult, "fixedBlockSize", false);
        const bool mockFiles = configuration.enableMockFiles || flag(attachResult, "enableMockFiles", false);
        // Sparse takes precedence: with sparseMockFiles set the mode is MockFilesSparse even when
        // neither side enables mock files.
        const MockFilesMode mockMode =
            configuration.sparseMockFiles ? MockFilesSparse : (mockFiles ? MockFilesOn : MockFilesOff);
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "%s: fixedBlockSize=%d, mockFilesMode=%d", "createCloudSyncFolder", fixedBlockSize,
                     static_cast<int>(mockMode));
        // Compression and encryption default to true, unlike the switches above. A reply without
        // shouldEncrypt therefore needs the folder key to be set already.
        const bool compress = flag(attachResult, "shouldCompress", true);
        DataSet method = attachResult.getAttributeNoThrow("compressionMethod");
        const int compressionMethod =
            method == DataSet::NullDataSet ? 0 : enumOrdinalThrows("CompressionMethod", method.value(""));
        const bool encrypt = flag(attachResult, "shouldEncrypt", true);
        DataSet readOnly = attachResult.getAttributeNoThrow("isReadOnly");
        // A reply without the attribute keeps the value from the previous attach.
        if (readOnly != DataSet::NullDataSet) isReadOnly = readOnly.boolValue();
        // Only a folder the portal keeps encrypted needs its key.
        if (encrypt && !folderKey) throw Exception("Folder encrypted data is not set");
        // Initialised aside, so an exception up to this point leaves the previous cloudFolder in
        // place.
        auto folder = std::make_unique<CloudFolder>();
        folder->init(folderId, compress, encrypt, encrypt ? folderKey->folderKey.data() : nullptr, mockMode,
                     FolderChunking{fixedBlockSize, averageBlockSizeKb, averageMapFileSizeKb}, compressionMethod,
                     owner);
        cloudFolder = std::move(folder);
        if (SyncCacheWriter* writer = cloudSync->getSyncCacheWriter(); writer && !realPath.empty()) {
            FolderRootRecord record(writer, folderId);
            FolderRootRecord::Root root;
            // The root's identity is recorded only when the cache has none. Overwriting an
            // existing record would hide from checkRoot that the directory was replaced since the
            // first attach.
            if (!record.load(root) && FolderRootRecord::read(realPath, root) == FSUtils::ITEM_PRESENT)
                record.save(root);
        }
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Set cloud sync folder finished successfully");
        // Reached only once nothing above has thrown.
        mStatus->setStatus(0);
        return true;
    } catch (const Exception& ex) {
        DlogFunc(DLOG_ERROR, "Failed to attach to folder: %s", ex.getFullText().c_str());
        mStatus->setStatus(FOLDER_ATTACH_FAILED);
        return false;
    }
}

// --------------------------------------------------------------- Knowledge

SyncKnowledge* FolderData::getSyncKnowledge(SyncCacheReader* reader) {
    // The pointer stays owned by the folder. A later setSyncKnowledge destroys the object behind
    // it, whereas resetSyncKnowledge empties that object in place and keeps the pointer valid.
    if (!syncKnowledge) setSyncKnowledge(reader);
    return syncKnowledge.get();
}

void FolderData::setSyncKnowledge(SyncCacheReader* reader) {
    auto knowledge = std::make_unique<SyncKnowledge>(folderId, reader);
    const long long handedOut = cloudSync->getMaxVersionNumber();
    // Versions handed out before this knowledge existed are not yet known
    // to the portal.
    if (knowledge->getVersions().empty() && handedOut > 0)
        knowledge->updateCloudSyncKnowledgeFailureRange(static_cast<ExceptionsTypes::ExceptionType>(1),
                                                        cloudSync->getDeviceUuid(), 1, handedOut);
    // Swapped in last, so the folder never holds knowledge that still lacks the range above.
    syncKnowledge = std::move(knowledge);
}

void FolderData::resetSyncKnowledge() {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Reset knowledge for folder %lld", folderId);
    if (!syncKnowledge) return;
    syncKnowledge->clear();
    if (SyncCacheWriter* writer = cloudSync->getSyncCacheWriter()) syncKnowledge->saveCloudSyncKnowledgeToDB(writer);
}

void FolderData::updateCloudSyncKnowledgeFailure(ExceptionsTypes::ExceptionType type, const FileVersion& version) {
    // Before the knowledge is loaded the update is dropped. Otherwise it changes memory only,
    // until saveCloudSyncKnowledge writes it.
    if (syncKnowledge) syncKnowledge->updateCloudSyncKnowledgeFailure(type, version);
}

void FolderData::updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::ExceptionType type,
                                                      const std::string& device, long long first, long long last) {
    if (syncKnowledge) syncKnowledge->updateCloudSyncKnowledgeFailureRange(type, device, first, last);
}

void FolderData::updateCloudSyncKnowledgeSuccess(const FileVersion& version, SyncKnowledge& other) {
    if (syncKnowledge) syncKnowledge->updateCloudSyncKnowledgeSuccess(version);
    // The exception is erased from the other knowledge even when this folder has none loaded.
    other.eraseException(version);
}

void FolderData::saveCloudSyncKnowledge(SyncCacheWriter* writer) {
    if (syncKnowledge) syncKnowledge->saveCloudSyncKnowledgeToDB(writer);
}

// -------------------------------------------------------------- Exclusions

void FolderData::createExcludeFoldersList(std::set<std::string>& out, const DataSet& list) {
    if (list == DataSet::NullDataSet) return;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        const std::string value = (*it).value("");
        const size_t start = value.find_first_not_of("/\\");
        // A value made only of separators is dropped. As an empty entry it would give
        // isInExcludeFolders an empty prefix, which matches every path, and the whole folder would
        // count as excluded.
        if (start != std::string::npos) out.insert(value.substr(start));
    }
}

void FolderData::setExcludeFoldersList(const DataSet& list) {
    std::lock_guard<std::mutex> lock(excludeFoldersMutex);
    excludeFolders.clear();
    createExcludeFoldersList(excludeFolders, list);
}

std::set<std::string> FolderData::getExcludeFoldersList() {
    std::lock_guard<std::mutex> lock(excludeFoldersMutex);
    return excludeFolders;
}

bool FolderData::isInExcludeFolders(std::string relativePath) {
    std::lock_guard<std::mutex> lock(excludeFoldersMutex);
    // Both sides end in a slash, so that only whole path components match. With "Photos" excluded,
    // "Photos" and "Photos/a.jpg" match the prefix "Photos/", but "Photos2" becomes "Photos2/" and
    // does not. The path must be relative without a leading slash, like the stored entries.
    if (!relativePath.empty() && relativePath.back() != '/') relativePath += "/";
    for (const std::string& folder : excludeFolders) {
        const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
        if (relativePath.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

bool FolderData::isInExcludeFolders(const std::string& path, const std::string& fileName) {
    // Takes no lock here: the call locks excludeFoldersMutex itself, and that mutex is not
    // recursive.
    return isInExcludeFolders(FileChangeData::joinPath(path, fileName));
}

void FolderData::removeExcludeFolders(SyncCacheWriter* writer) {
    std::lock_guard<std::mutex> lock(excludeFoldersMutex);
    // Only the cache is changed; the set in memory keeps its entries.
    for (std::string folder : excludeFolders) writer->deleteExcludeFolder(folderId, folder);
}

// Handles sub-folders that are no longer excluded. Each of their rows in the exclude table has its
// version noted as a failure in the knowledge and is then removed, and afterwards the folder is
// marked for a scan. The list is keyed by folder id, and the caller's copy loses this folder's
// entry once it is handled.
void FolderData::checkDeletedExcludeFolders(DataSet& deletedExcludeFolders, SyncCacheReader* reader,
                                            SyncCacheWriter* writer) {
    if (deletedExcludeFolders == DataSet::NullDataSet) return;
    const std::string key = std::to_string(folderId);
    DataSet entry = deletedExcludeFolders.findByPrimaryKey(key.c_str());
    if (entry == DataSet::NullDataSet) return;
    std::set<std::string> folders;
    createExcludeFoldersList(folders, entry.getAttributeNoThrow("folders"));
    bool handled = false;
    for (const std::string& folder : folders) {
        std::unique_ptr<SyncCacheReader::DeletedExcludeFilesIterator> rows =
            reader->getDeletedExcludeFilesList(folderId, folder);
        while (rows->nextImpl()) {
            // Stopping here keeps the entry in the list, so rows not yet reached can be picked up
            // by a later run.
            if (cloudSync->shouldTerm()) return;
            const CloudFile* row = rows->getCloudFile();
            // The version is read from the row before the row is deleted from the table.
            updateCloudSyncKnowledgeFailure(static_cast<ExceptionsTypes::ExceptionType>(0), row->mGvsn);
            writer->deleteFileFromExcludeTable(folderId, row->mGuid);
            handled = true;
        }
    }
    // When no row was found, the entry stays and no scan is requested.
    if (!handled || cloudSync->shouldTerm()) return;
    deletedExcludeFolders.removeByPrimaryKey(key.c_str());
    // A failed write is only logged; the scan below is requested all the same.
    if (DB* db = cloudSync->getDB(); !db || !db->setWithTransaction(DELETED_EXCLUDE_FOLDERS_PATH, deletedExcludeFolders))
        DlogFunc(DLOG_ERROR, "Failed to write %s", DELETED_EXCLUDE_FOLDERS_PATH);
    cloudSync->markFolderToScan(writer, folderId, true);
}

// ------------------------------------------------------------------- Other

void FolderData::setBackupHistory(const DataSet& ds) {
    std::lock_guard<std::mutex> lock(backupHistoryMutex);
    backupHistory = ds;
}

DataSet FolderData::getBackupHistory() {
    std::lock_guard<std::mutex> lock(backupHistoryMutex);
    return backupHistory;
}

void FolderData::setOwner(const std::string& newOwner) {
    {
        std::lock_guard<std::mutex> lock(detailsMutex);
        owner = newOwner;
    }
    // detailsMutex is released by the inner block before this call, so it stays a leaf in the lock
    // order.
    if (cloudFolder) cloudFolder->setOwner(newOwner);
}

void FolderData::updateExtendedAttributesIfChanged(bool enabled) {
    if (enabled == extendedAttributesEnabled) return;
    // The new value takes effect with the next insertFileToLocalSync, which passes it to the
    // writer; rows already in the cache are not touched here.
    extendedAttributesEnabled = enabled;
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG,
                 "updateExtendedAttributesIfChanged: Configuration of acl attributes has changed to %s for folder "
                 "%u (%s)",
                 enabled ? "Enabled" : "Disabled", static_cast<unsigned>(folderId), name.c_str());
}

void FolderData::setFileChangeListener(SyncCacheReader*, std::unique_ptr<FileChangeListener> listener) {
    // Without a local root there is nothing to watch, and the listener passed in is destroyed on
    // return.
    if (realPath.empty()) return;
    // Assigning over an existing listener destroys it without calling stop, so
    // stopFileChangeListener has to run first when one is set.
    fileChangeListener = std::move(listener);
}

void FolderData::stopFileChangeListener() {
    // Stopped before it goes: its thread may still read it through this folder.
    if (fileChangeListener) fileChangeListener->stop();
    fileChangeListener.reset();
}

bool FolderData::isCaching(const std::string& path) {
    // A path counts as cached only while stubs are enabled and the caching module has not pinned
    // it.
    return cloudSync->isStubsEnabled() && !cloudSync->isPinnedByCachingModule(folderId, path);
}

void FolderData::setFileDeleted(const std::string& path, const std::string& fileName, SyncCacheWriter* writer) {
    // The row's sync status follows the folder: the read-only status in a read-only folder,
    // pending in any other. insertFileToLocalSync uses the same rule.
    writer->setFileDeleted(folderId, path, fileName, getFileSyncStatus());
}

bool FolderData::insertFileToLocalSync(const std::string& path, const std::string& fileName, const FileUniqueId& id,
                                       const std::string& attrText, long long modifiedTime, SyncCacheWriter* writer,
                                       bool force) {
    return writer->insertFileToLocalSync(folderId, {path, fileName, id, attrText, false, modifiedTime},
                                         getFileSyncStatus(), extendedAttributesEnabled, force);
}
