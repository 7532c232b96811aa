#pragma once
// The sync engine's record of one synced folder: which cloud folder it is,
// where it lives on disk, its status bits, its sync knowledge, the
// sub-folders excluded from sync, its backup history, its key and transfer
// parameters once attached, its change listener, and the queue of local
// changes on their way into the sync cache.
// Ownership: the engine owns every FolderData and outlives it; the folder
// owns its status, knowledge, key, transfer parameters, listener, file
// system objects and queue. Threads: the queue is fed and settled on the
// folder's listener thread; status, exclusions and backup history may be
// used from any thread (each has its own lock).
// Lock order of a folder (outer first; CloudSync.h has the engine's, and
// TransferFolder.h the part the transfer side takes):
//   - changeQueueMutex (listener thread), then rootMutex, the cache's
//     writer lock, the knowledge's lock and the engine's monitorMutex, as
//     a change settles. Recursive: queueing a change re-enters it.
//   - rootMutex, then the writer lock (the root's record).
//   - folderLock (download side), then the download task's queue mutex,
//     then the writer lock. Recursive: a decision retakes it inside its
//     metadata transaction.
//   - downloadMetadataMutex, then the knowledge's lock.
//   - excludeFoldersMutex, backupHistoryMutex, detailsMutex: leaves, but
//     removeExcludeFolders writes the cache under excludeFoldersMutex, so
//     a holder of the writer lock must not call it.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"
#include "common/LocalFS.h"
#include "common/Users.h"
#include "db/DataSet.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/ExceptionsTypes.h"
#include "fileSync/eFileSyncStatus.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncEngine/CaseProbe.h"
#include "libcloudBackup/syncEngine/FileChangeDataVector.h"
#include "libcloudBackup/syncEngine/FolderRootRecord.h"
#include "libcloudBackup/syncEngine/ScanIdentities.h"
#include "libcloudBackup/syncEngine/SyncEngineServices.h"
#include "libcloudBackup/syncTransfer/CloudSyncFolderStatus.h"
#include "libcloudBackup/syncTransfer/FileChangeEvent.h"
#include "libcloudBackup/syncTransfer/FileChangeListener.h"
#include "libcloudBackup/syncTransfer/PlacedFiles.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class CloudFile;
class File;
class LocalFilesIterator;
class SyncCacheFileSystemScanner;
class SyncCacheReader;
class SyncCacheWriter;
struct FileInfoForDB;

// The engine's three transfer switches from the configuration.
struct FileSyncConfiguration {
    bool fixedBlockSize = false;
    bool enableMockFiles = false;
    bool sparseMockFiles = false;
};

// Whose a folder is and with whom it is shared, as the folder list names it.
struct FolderScope {
    std::string scope;
    std::string scopeName;
    std::string owner;
};

class FolderData : public TransferFolder {
public:
    static constexpr const char* DELETED_EXCLUDE_FOLDERS_PATH = "/config/cloudsync/deletedExcludeFolders";
    // An entry settles once it is older than this many whole seconds; one
    // whose item was whole when its last event came settles as soon as the
    // folder had no event for SETTLE_QUIET_MS, since a burst (a save
    // through a temporary name, a delete and a move-to) comes faster.
    static constexpr long long SETTLE_SECONDS = 3;
    static constexpr unsigned SETTLE_QUIET_MS = 200;
    // Scanned items are compared with the files table this many at a time.
    static constexpr int BATCH_SIZE = 1000;
    // The deleted-file check saves the knowledge after more changed rows.
    static constexpr int KNOWLEDGE_SAVE_ROWS = 1000;

    // How a directory's own entries are scanned.
    enum ScanMode {
        // Unchanged since the baseline snapshot: only its sub-directories.
        SCAN_NO_CHANGES = 0,
        // Ask the baseline snapshot.
        SCAN_BASELINE = 1,
        // Record every entry.
        SCAN_NEW = 2,
    };

    struct FolderKey {
        std::array<char, 32> folderKey{};
        std::array<char, 32> keyEncryptionKey{};
    };

    // caseProbe: null for the platform's.
    FolderData(SyncEngineServices* cloudSync, long long folderId, const std::string& name, const std::string& localPath,
               const std::string& realPath, const FolderScope& scope, bool fromTemplate, bool isDefaultPath,
               std::unique_ptr<CaseProbe> caseProbe = nullptr);
    ~FolderData() override;
    FolderData(const FolderData&) = delete;
    FolderData& operator=(const FolderData&) = delete;

    virtual void restartSyncFolder();
    // The folder's local user (the owner of its root) may read path and
    // change what lies in it.
    virtual bool checkPermissionToPath(const std::string& path);

    void resetSyncFolder();

    // Status.
    void setStatusFromPortal(uint32_t portalBits);
    void addSyncStatus(uint32_t bits) override { mStatus->addStatus(bits); }
    void removeSyncStatus(uint32_t bits) override { mStatus->removeStatus(bits); }
    void setAttachFolderErrorMsg(int attachResult);
    bool shouldSyncFolder() const override;
    bool shouldAttachFolder() const;
    bool shareDoesNotSupportExtendedAttributes() const { return mStatus->getStatus() == 14; }
    eFileSyncStatus getFileSyncStatus() const { return isReadOnly ? FILE_SYNC_FOLDER_READ_ONLY : FILE_SYNC_PENDING; }
    CloudSyncFolderStatus& getStatus() { return *mStatus; }
    // Re-derive the bits the cache decides: the read-only errors bit of a
    // read-only folder, the rejected-by-policy bit of any other. Called on
    // the healing worker with its own reader.
    void healFolderStatus(SyncCacheReader* reader);
    // A root found missing is looked at again: back, its bit is cleared
    // and the folder's sync restarted with a full scan. Any thread; also
    // run by the engine's tick while nothing runs, as a folder without its
    // root is not attached.
    void healRootStatus();
    // The root was found missing at the last look.
    bool isRootMissing() const {
        return !realPath.empty() && (mStatus->getBits() & FOLDER_LOCAL_PATH_NOT_FOUND) != 0;
    }
    // The root was found missing or could not be looked up at the last look.
    bool isRootUnusable() const {
        return (mStatus->getBits() & FOLDER_LOCAL_PATH_NOT_FOUND) != 0 || rootUnreadable;
    }
    void checkRejectedStatus(SyncCacheReader* reader);
    void setReadOnlyFolderStatus(SyncCacheReader* reader);

    // Attach.
    // False (key left unset) when the wrapped key does not unwrap.
    bool setFolderEncryptedData(const std::string& wrappedKey, const std::string& salt);
    bool createCloudSyncFolder(DataSet attachResult, const FileSyncConfiguration& configuration);

    // Knowledge.
    SyncKnowledge* getSyncKnowledge(SyncCacheReader* reader) override;
    void setSyncKnowledge(SyncCacheReader* reader) override;
    bool hasSyncKnowledge() const override { return syncKnowledge != nullptr; }
    void resetSyncKnowledge();
    void updateCloudSyncKnowledgeFailure(ExceptionsTypes::ExceptionType type, const FileVersion& version) override;
    void updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::ExceptionType type, const std::string& device,
                                              long long first, long long last);
    void updateCloudSyncKnowledgeSuccess(const FileVersion& version, SyncKnowledge& other) override;
    void saveCloudSyncKnowledge(SyncCacheWriter* writer) override;
    // --- Metadata download of the change feed (56F): while a reply of the
    // feed is applied, failed versions are also collected, so that the
    // reply's end keeps them when it settles the sent exception ranges.
    void setInDownloadMetadata(bool on) override;
    void insertExceptionInDownloadMetadata(ExceptionsTypes::ExceptionType type, const FileVersion& version) override;
    // Ends the metadata download: the collected ranges join fromPortal, the
    // knowledge settles the ranges sent, and is saved.
    void deleteResolvedExceptions(ExceptionsRangeMap& fromPortal, SyncKnowledge& portalKnowledge,
                                  const ExceptionsRangeMap& resolved, SyncCacheReader* reader) override;
    // --- end metadata download ---

    // Exclusions.
    static void createExcludeFoldersList(std::set<std::string>& out, const DataSet& list);
    void setExcludeFoldersList(const DataSet& list);
    std::set<std::string> getExcludeFoldersList();
    bool isInExcludeFolders(std::string relativePath) override;
    bool isInExcludeFolders(const std::string& path, const std::string& name) override;
    void removeExcludeFolders(SyncCacheWriter* writer);
    void checkDeletedExcludeFolders(DataSet& deletedExcludeFolders, SyncCacheReader* reader, SyncCacheWriter* writer);

    // Other.
    void setBackupHistory(const DataSet& ds) override;
    DataSet getBackupHistory();
    void setOwner(const std::string& newOwner);
    void setExtendedAttributesEnabled(bool enabled) { extendedAttributesEnabled = enabled; }
    void updateExtendedAttributesIfChanged(bool enabled);
    // listener: the folder takes it (the platform's listener is made by
    // the engine, which hands it in).
    void setFileChangeListener(SyncCacheReader* reader, std::unique_ptr<FileChangeListener> listener);
    void stopFileChangeListener();
    FileChangeListener* getFileChangeListener() const { return fileChangeListener.get(); }
    // What the download side placed here, for the change listener.
    PlacedFiles& getPlacedFiles() override { return placedFiles; }
    bool isCaching(const std::string& path) override;
    void setFileDeleted(const std::string& path, const std::string& name, SyncCacheWriter* writer) override;
    bool insertFileToLocalSync(const std::string& path, const std::string& name, const FileUniqueId& id,
                               const std::string& attrText, long long modifiedTime, SyncCacheWriter* writer,
                               bool force) override;
    // Marks the row deleted, a folder row with everything below it.
    void deleteFile(const std::string& fullPath, const CloudFile& row, SyncCacheWriter* writer);

    // The change queue.
    // info may be null: the item is then read from disk.
    int insertFile(FileChangeEvent change, SyncCacheReader* reader, SyncCacheWriter* writer, FSUtils::FileInfo* info);
    // Settles what is due; the milliseconds until the first entry left may
    // settle early, or -1 when it waits for the settle delay.
    int handleFileChangesMap(long long unused, SyncCacheReader* reader, SyncCacheWriter* writer);
    bool deleteFileIfNeeded(const FileChangeData& change, SyncCacheReader* reader, SyncCacheWriter* writer);
    bool updateFile(const FileChangeData& change, SyncCacheWriter* writer);
    bool removeDeleteEntryIfNeeded(const std::string& path, const std::string& name, eFileChangeAction& action);
    bool validateNotCircularRename(const std::string& path, const std::string& name, const std::string& oldPath,
                                   const std::string& oldName, const std::string& callerName);
    void updateFilePath(FileChangeData* change, const std::string& oldPrefix, const std::string& newFolderPath,
                        const std::string& newFolderFullPath);
    bool shouldUpdateStubInDB(const FSUtils::FileInfo& current, const CloudFile& row, bool isRename);
    FileChangeDataVector& getChangeQueue() { return changeQueue; }
    // --- Conflict step: set while a read-only folder is synced back
    // to the portal's state; no conflict is found meanwhile. Any thread.
    bool getReadOnlyRevert() const override { return readOnlyRevert; }
    void setReadOnlyRevert(bool reverting) { readOnlyRevert = reverting; }
    // --- end conflict step ---

    // Local scans. Each runs on a scanner of its own; false when the scan
    // failed or was stopped. fixPopulate: placeholders the cache still
    // lists as being populated are made again through the engine.
    bool folderLocalFileSystemFullScan(SyncCacheFileSystemScanner* scanner, bool fix4GbFiles, bool fixPopulate);
    // Whether the root may be scanned at all: there, readable and the one
    // attached. A missing or foreign root gets 0x800 and one warning.
    bool isRootScannable(SyncCacheWriter* writer) { return rootAllowsDeletedCheck(writer); }
    bool localFileSystemScanPath(File* dir, SyncCacheFileSystemScanner* scanner, bool isFullScan,
                                 long long& nextVersion, bool fixPopulate, bool forceScan);
    // The sub-trees of one scan whose rows the deleted-file check would all
    // find in place, as the scan listed them: by relative path, each with
    // the rows below it (what the check counts as checked).
    using SettledDirs = std::unordered_map<std::string, long long>;
    // settled (may be null): the scan adds the sub-trees it found settled.
    bool localFileSystemScan(File* dir, int& localFilesCounter, SyncCacheFileSystemScanner* scanner, bool isFullScan,
                             long long& nextVersion, ScanMode mode, bool fixPopulate, bool forceScan,
                             SettledDirs* settled);
    // The scan-on-change worker's request: the sub-tree's scan, its batch
    // and its deleted-file check.
    // False when the sub-tree's scan failed or was stopped.
    bool scanChangedFolder(SyncCacheFileSystemScanner* scanner, const SyncEngineServices::ChangedFolderForScan& request);
    void updateFilesFromLocalFiles(SyncCacheFileSystemScanner* scanner, int& localFilesCounter, bool isFullScan,
                                   long long& nextVersion);
    void updateChangedFiles(SyncCacheFileSystemScanner* scanner, bool isFullScan, long long nextVersion);
    ScanMode subTreeScanMode(File* dir, ScanMode mode);
    FileChangeListener::Watch* addWatchDir(File* dir, long long& lastScanNumber);
    // Recorded: the item has a row in the scanner's table to apply; Visited:
    // usable without one (not recorded, or held by the cache as it is).
    enum class ScannedItem { Skipped, Visited, Recorded };
    ScannedItem updateFileFromFileSystemUsingDB(File* entry, bool record, SyncCacheFileSystemScanner* scanner,
                                                bool isFullScan);
    // False for an item the scan skips.
    bool getFileInfoForDB(File* entry, FileInfoForDB& info, SyncCacheWriter* writer, bool withExtended);
    void updatePathAndNameFromFileSystem(const std::string& fullPath, File* entry, FileInfoForDB& info);
    // Empty when the item cannot be read.
    std::string getFileAttributesFromFileSystem(CloudFile* row);
    // True when the row changed.
    bool folderLocalFileSystemUpdateFile(const std::string& relativeName, SyncCacheWriter* writer) override;

    // The deleted-file check; the counts are of rows changed (0 or 1).
    // settled: what the scan just before found in place, not looked at
    // again (valid for this check only: the disk changes after it).
    void removeDeletedFilesWithIterator(SyncCacheFileSystemScanner* scanner, const std::string& startPath,
                                        bool isFullScan, bool fix4GbFiles, const SettledDirs* settled = nullptr);
    // presence: what the walk found at the row's place.
    int checkScannedFile(CloudFile* row, const std::string& relativeName, SyncCacheWriter* writer, bool isFullScan,
                         bool fix4GbFiles, FSUtils::ItemPresence presence);
    int checkFileForDelete(CloudFile* row, const std::string& relativeName, SyncCacheWriter* writer, bool isFullScan);
    int checkFileForDelete(CloudFile* row, const std::string& relativeName, SyncCacheWriter* writer, bool isFullScan,
                           FSUtils::ItemPresence presence);
    int deleteScannedFile(CloudFile* row, SyncCacheWriter* writer, bool isFullScan);

    // Maintenance.
    void checkDuplicateFiles(SyncCacheReader* reader, SyncCacheWriter* writer);
    void setMacCloudName(SyncCacheReader* reader);
    // listing: one directory of the folder; its sub-directories are listed
    // here.
    void deleteConflictFiles(LocalFilesIterator* listing);

    long long getFolderId() const override { return folderId; }
    // Copies: the portal's answers change these on the main loop while
    // other threads read them.
    std::string getName() const override;
    std::string getOwner() const override;
    std::string getScopeName() const;
    std::string getScope() const;
    const std::string& getLocalPath() const override { return localPath; }
    const std::string& getRealPath() const override { return realPath; }
    CloudFolder* getCloudFolder() const override { return cloudFolder.get(); }
    const FolderKey* getFolderKey() const { return folderKey.get(); }
    LocalFS* getLocalFS() const override { return localFS.get(); }
    CaseProbe::Answer getCaseAnswer() const { return caseAnswer; }
    bool getIsReadOnly() const override { return isReadOnly; }
    bool isRestartRequested() const { return restartRequested; }
    // --- download side: the folder's lock, held by a decision on one of its
    // records and by the metadata transactions (before the task's queue lock).
    std::recursive_mutex& getFolderLock() override { return folderLock; }
    bool isExtendedAttributesEnabled() const override { return extendedAttributesEnabled; }
    // --- end download side ---

    // Set by the engine and read by its folder listing.
    DataSet sharedWith = DataSet::NullDataSet;
    std::string folderUrl;
    std::string portalFolderPath;
    bool collaborationAllowed = false;
    bool invitationIsRestrictedToReadOnly = false;
    bool resetKnowledgeOnDestroy = false;

    // --- Portal details and the read-only revert (60R) ---
    void setName(const std::string& newName);
    void setScope(const std::string& newScope);
    void setScopeName(const std::string& newScopeName);
    bool isFromTemplate() const { return fromTemplate; }
    bool getIsDefaultPath() const { return isDefaultPath; }
    // Deletes the local copies of the files the portal refused in this
    // read-only folder and has the knowledge cleared when the folder goes,
    // so the next sync takes the portal's versions; true when any file was
    // listed. Stops early when the engine stops. Any thread.
    bool revertReadOnlyFolders(SyncCacheReader* reader);
    // --- end (60R) ---

private:
    enum class RootState { SAME, MISSING, REPLACED, UNREADABLE };

    // Whether the entry may settle before the settle delay once the folder
    // is quiet: not a removal, and the newest entry at its place came with
    // its item whole.
    bool settlesWhenQuiet(const FileChangeData& entry);
    void createRoot();
    bool checkAccess(const std::string& path, bool modify);
    // Whether the root is still the directory the folder was attached with;
    // adopts the current one when none was recorded. A missing root sets
    // the folder's bit; a root replaced, or back after it was missing,
    // restarts the folder's sync with a full scan (the listener lost its
    // watches with it). With presenceOnly, a root that is there and was
    // not missing is taken as the same without reading the record.
    RootState checkRoot(SyncCacheWriter* writer, bool presenceOnly = false);
    // The missing-item rule: a row may become a tombstone only when its
    // item is missing on the file system the row was recorded on.
    bool isItemGone(const std::string& fullPath, const CloudFile& row);
    bool isCaseConflict(const FileChangeData& change, const CloudFile& row, const FileUniqueId& identity);
    void repathUnderRenamedFolder(const FileChangeData& rename);

    static bool isSkippedName(const std::string& path, const std::string& itemName);
    void requeueForScan(const std::string& path, bool forceScan);
    // The directory's entries the walk looks at (only sub-directories when
    // its own entries are not recorded); false when the listing failed.
    bool listDirectory(const std::string& dirPath, bool record, std::vector<File>& entries);
    void dropCaseConflicts(const std::string& dirPath, std::vector<File>& entries);
    bool checkScannedStub(File& entry, SyncCacheFileSystemScanner* scanner);
    void retireCaseRenamedRow(CloudFile& item, SyncCacheWriter* writer);
    // Whether the root may be searched for deleted items: there, the one
    // attached, and on the file system its rows were recorded on.
    bool rootAllowsDeletedCheck(SyncCacheWriter* writer);
    void repairDuplicateRows(const std::string& path, const std::string& itemName, SyncCacheReader* reader,
                             SyncCacheWriter* writer);
    bool onDiskNameIs(const std::string& path, const std::string& itemName);

    SyncEngineServices* cloudSync;
    long long folderId;
    std::string name;
    std::string localPath;
    std::string realPath;
    std::string scope;
    std::string scopeName;
    std::string owner;
    bool fromTemplate;
    bool isDefaultPath;
    std::atomic<bool> readOnlyRevert{false};
    bool restartRequested = false;
    bool isReadOnly = false;
    bool extendedAttributesEnabled = false;

    std::unique_ptr<CaseProbe> caseProbe;
    CaseProbe::Answer caseAnswer = CaseProbe::CASE_SENSITIVE;
    ScanIdentities scanIdentities;
    // The root's identity as recorded at attach (loaded on first use), and
    // when a replaced root was found: deletions queued before then are
    // dropped, since the old tree's items are all "missing".
    bool rootLoaded = false;
    FolderRootRecord::Root rootIdentity;
    long long rootReplacedAt = -1;
    // Whether the last look found the root unreadable, so that it is
    // reported once, not at every tick.
    std::atomic<bool> rootUnreadable{false};
    // The listener's tick, the scans and the healing all look at the root.
    std::mutex rootMutex;
    // The identity of the folder's local user, for access checks.
    bool haveUser = false;
    posix_credentials_cxx user;

    DataSet backupHistory;
    std::mutex backupHistoryMutex;
    std::unique_ptr<SyncKnowledge> syncKnowledge;
    std::unique_ptr<CloudFolder> cloudFolder;
    std::unique_ptr<LocalFS> localFS;
    std::unique_ptr<LocalFS> downloadLocalFS;
    std::unique_ptr<FolderKey> folderKey;
    std::unique_ptr<FileChangeListener> fileChangeListener;
    PlacedFiles placedFiles;
    std::unique_ptr<CloudSyncFolderStatus> mStatus;
    std::set<std::string> excludeFolders;
    std::mutex excludeFoldersMutex;

    FileChangeDataVector changeQueue;
    std::recursive_mutex changeQueueMutex;
    // The uptime millisecond of the last event queued (listener thread).
    unsigned lastEventMs = 0;
    std::recursive_mutex folderLock;
    // Guards name, scope, scope name and owner (60R).
    mutable std::mutex detailsMutex;
    // Metadata download (56F).
    std::mutex downloadMetadataMutex;
    bool inDownloadMetadata = false;
    ExceptionsRangeMap downloadMetadataExceptions;
};
