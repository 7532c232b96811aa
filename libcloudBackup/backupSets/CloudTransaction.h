#pragma once
// One cloud run against the portal (a backup, a restore, a seeding run or a
// backup-quota calculation): the run's shares with their local file systems
// and volume caches, the backup-set trees, and, for a backup, the four work
// lists that the scan thread writes and the upload thread reads.
//
// Built, given its work lists (createTempFiles) and its transfer objects
// (setBackupEnv) on the module's run thread before any thread of the run
// starts; afterwards the run's threads only read the share and cache maps.
// The work-list counters, flags and lines are guarded by mListsMutex (lock
// order: mListsMutex before the thread manager's lock). The caches belong to
// the module's cache wrapper and must outlive the transaction; every other
// pointer handed in is borrowed the same way.
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "db/DataSet.h"
#include "fileSync/CloudCacheIterator.h"
#include "fileSync/CloudFilesIterator.h"
#include "fileSync/CloudTransactionIface.h"
#include "fileSync/SyncProgCallback.h"
#include "fileSync/eOverwriteMode.h"
#include "libcloudBackup/backupSets/BackupSetMatchResult.h"
#include "libcloudBackup/backupSets/BackupSetsMatcher.h"
#include "libcloudBackup/backupSets/RestoreDestination.h"
#include "libcloudBackup/backupSets/RestoreFailures.h"
#include "libcloudBackup/backupSets/SelectionTrees.h"
#include "libcloudBackup/logicalFS/LogicalFSMaps.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class BackupIterProgCb;
class BackupMountRecord;
class BackupStorageFilesIface;
class BackupThreadManager;
class CaughtFailure;
class CloudCacheDB;
class CloudFile;
class CloudFolder;
class CloudFS;
class DeleteFilesTransaction;
class File;
class FileSync;
class InputStream;
class LocalFS;
class ManagementStatus;
class NetworkSharesHandler;
class OutputStream;
class SyncHandle;

// One share of a run. Owns its two file systems; the cache is borrowed.
struct LocalFSMapVal {
    std::unique_ptr<LocalFS> mShareFS;
    std::unique_ptr<LocalFS> mWorkFS;
    CloudCacheDB* mCloudCache = nullptr;
};

// Volume name to the volume's cache, letter case ignored.
using CloudCacheMap = std::map<std::string, CloudCacheDB*, case_insensitive_less>;

// The shares a transaction covers and where their work folders lie.
struct TransactionShares {
    ShareMap shares;
    VolumeMap volumes;
    // Each volume's sync cache; unused without a cloud cache.
    const CloudCacheMap* caches = nullptr;
    // Each share is its own work folder, rather than one below its cache.
    bool useShareAsWorkDir = false;
};

class CloudTransaction : public CloudTransactionIface {
public:
    class FileSystemIterator;

    // The rows of one folder in every volume cache of a transaction, one
    // volume after the other in the map's order. With a sync handle each
    // step holds the handle's close lock and a closed handle ends the
    // listing. The caches and the transaction must outlive the iterator; one
    // thread at a time. A failing cache query is thrown on, so that a caller
    // never takes a broken listing for a complete one.
    class CloudCacheIterator : public CloudFilesIterator, public ::CloudCacheIterator {
    public:
        CloudCacheIterator(const std::string& path, bool recursive, const CloudCacheMap* caches,
                           CloudTransaction* transaction);
        ~CloudCacheIterator() override;
        CloudCacheIterator(const CloudCacheIterator&) = delete;
        CloudCacheIterator& operator=(const CloudCacheIterator&) = delete;

        bool nextImpl() override;
        // nextImpl without the handle's lock.
        bool nextImplGet();
        CloudFile* getCloudFile() override { return mFile.get(); }

    private:
        std::string mListedPath;
        bool mRecursive;
        const CloudCacheMap* mCaches;
        CloudCacheMap::const_iterator mCurrentVolume;
        std::unique_ptr<::CloudCacheIterator> mCacheRows;
        CloudTransaction* mTransaction;
    };

    static constexpr const char* kDeviceConfiguration = "Device Configuration";
    static constexpr const char* kDeleteListName = "DeleteFiles.tmp";
    static constexpr const char* kCurrentListName = "CurrentUploadFiles.tmp";
    static constexpr const char* kNextListName = "NextUploadFiles.tmp";
    static constexpr const char* kNewListName = "NewUploadFiles.tmp";

    // A backup. configFilePath is the file the "Device Configuration"
    // pseudo-share carries.
    CloudTransaction(const TransactionShares& shares, const SelectionTrees& selection,
                     ManagementStatus* managementStatus, BackupStorageFilesIface* storageFiles, bool noCloudCache,
                     bool withDeviceConfiguration, const std::string& configFilePath, bool extendedAttributes,
                     bool noDeletions);
    // A restore, seeding or quota run.
    CloudTransaction(SyncHandle* syncHandle, const TransactionShares& shares, const SelectionTrees& selection,
                     ManagementStatus* managementStatus, BackupStorageFilesIface* storageFiles, bool noCloudCache,
                     bool extendedAttributes, CloudFS* cloudFS);
    ~CloudTransaction() override;
    CloudTransaction(const CloudTransaction&) = delete;
    CloudTransaction& operator=(const CloudTransaction&) = delete;

    // The map a cache wrapper's caches give.
    template <class Caches>
    static CloudCacheMap cacheMapOf(const Caches& caches) {
        CloudCacheMap out;
        for (const auto& entry : caches) out.emplace(entry.first, entry.second.get());
        return out;
    }

    // ---- Set-up
    void setShareMaps(const TransactionShares& shares);
    void setBackupEnv(CloudFolder* folder, FileSync* fileSync, CloudFS* cloudFS, SyncProgCallback* callback);
    CloudCacheDB* getCloudCacheDBByVolName(const std::string& volume);
    // Null (and an error line) when the share is unknown; letter case ignored.
    LocalFSMapVal* getLocalFSByCloudName(const std::string& share);
    void clearFileListsResources();
    bool shouldBeBackedUp(const std::string& path);
    // Fills record from the local entry of a cloud path ("share/folder/name",
    // one leading "/" allowed); false when the share is unknown or the entry
    // cannot be read. noStat (deletions) leaves the disk alone.
    bool createCloudFile(const std::string& cloudPath, CloudFile& record, bool noStat);
    // The same from the entry's information as the scan's walk read it; only
    // the extended attributes, when the run carries them, are read here.
    bool createCloudFile(const std::string& cloudPath, CloudFile& record, const FSUtils::FileInfo& listed);
    // The "File" record that filter rules read.
    void createDataSetFile(File* file, const std::string& folderBase, DataSet& record);

    // ---- Scan and work lists
    // Throws Exception "No storage volume is available for Backup" when no
    // folder can hold the lists.
    void createTempFiles(std::string folder);
    void createTempFilesOnSelectedVolume(const std::string& folder);
    // Body of the scan thread; never throws.
    void threadScanFiles(BackupThreadManager* manager, DataSet fileTypes, NetworkSharesHandler* sharesHandler);
    eRSSyncStatus prepareFilesForBackup(BackupThreadManager* manager, DataSet fileTypes, OutputStream* deleteList,
                                        OutputStream* currentList, OutputStream* nextList, OutputStream* newList,
                                        NetworkSharesHandler* sharesHandler);
    // Takes ownership of fs and result.
    FileSystemIterator* getFilesFromFileSystem(LocalFS* fs, const std::string& shareName,
                                               BackupSetMatchResult* result, NetworkSharesHandler* sharesHandler,
                                               BackupIterProgCb* errorSink);
    bool stopScanIfRequired(const eRSSyncStatus& status, BackupThreadManager* manager);
    void handleScanFilesException(BackupThreadManager* manager, const std::string& message);

    // ---- Upload and deletion (the upload thread)
    void threadUploadFiles(BackupThreadManager* manager);
    eRSSyncStatus uploadFiles(BackupThreadManager* manager);
    bool getNextFile(InputStream* list, CloudFile& record, bool noStat, std::string& line);
    eRSSyncStatus sendFileToCloud(BackupThreadManager* manager, CloudFile& record, std::string& line);
    void deleteFiles(CloudFile* record, SyncProgCallback* callback, DeleteFilesTransaction* batch);

    // ---- Restore (the restore thread)
    // Every volume's cache in map order; 0, or the status that stopped it.
    // skipped counts the entries not restored; failed only passes through.
    int getFilesFromCloud(CloudFolder* folder, FileSync* fileSync, SyncProgCallback* progress, int* skipped,
                          int* failed, const RestoreDestination& destination, int restoreThreads);
    int getCacheFilesFromCloud(CloudCacheDB* cache, CloudFolder* folder, FileSync* fileSync,
                               SyncProgCallback* progress, int* skipped, int* failed,
                               const RestoreDestination& destination, int restoreThreads);

    // ---- Accessors
    const std::map<std::string, std::unique_ptr<LocalFSMapVal>, case_insensitive_less>& shares() const {
        return mShares;
    }
    const CloudCacheMap& volumeCaches() const { return mVolumeCaches; }
    const ShareMap& unresolvedShares() const { return mUnresolvedShares; }
    // Shares whose scan failed, with the error text; read after the run.
    std::map<std::string, std::string, case_insensitive_less> failedShareScans() const;
    const std::vector<std::string>& fileTypes() const { return mFileTypes; }
    bool extendedAttributes() const { return mExtendedAttributes; }
    bool noDeletions() const { return mNoDeletions; }
    const std::string& transactionId() const { return mTransactionId; }
    void setRestoreId(const std::string& id) { mRestoreId = id; }
    SyncHandle* syncHandle() const { return mSyncHandle; }
    ManagementStatus* managementStatus() const { return mManagementStatus; }
    const std::string& restoreId() const { return mRestoreId; }
    // The entries of the restore left out, by the reason they carried
    // (counted among the skipped and failed ones).
    const RestoreFailures& notRestored() const { return mNotRestored; }
    // What the restore had but could not set: the restored files whose time,
    // mode or attributes, the folders whose owner, and the folders whose time.
    int filesWithoutAttributes() const { return mFilesWithoutAttributes; }
    int foldersWithoutAttributes() const { return mFoldersWithoutAttributes; }
    int foldersWithoutTime() const { return mFoldersWithoutTime; }
    SyncProgCallback* progressCallback() const { return mProgressCallback; }
    // The trees of a quota run once the storage's application files joined them.
    void setBackupTrees(DataSet includeTree, DataSet excludeTree) {
        mIncludeTree = includeTree;
        mExcludeTree = excludeTree;
    }

    // ---- CloudTransactionIface
    std::vector<std::pair<std::string, CloudCache*>> getCloudCaches() override;
    CloudCache* getCloudCacheByVolName(const std::string& name) override;
    std::vector<std::string> getLocalShareNames() override;
    bool getLocalFSByCloudName(const std::string& name, LocalFS*& fs, CloudCache*& cache) override;
    // Owned by the caller.
    CloudCacheIterator* list(const std::string& path, bool recursive) override;
    DataSet getSelection() override { return mIncludeTree; }
    DataSet getBackupSets() override { return mIncludeTree; }
    DataSet getBackupRules() override { return mExcludeTree; }
    BackupSetsHandler* getBackupSetsHandler() override { return &mMatcher; }
    std::string getJob() override { return mRestoreId.empty() ? mTransactionId : mRestoreId; }
    void setSnapshotId(const std::string& snapshot) override { mTransactionId = snapshot; }
    std::string getSnapshotId() override { return mTransactionId; }

private:
    // Splits a cloud path into record's folder and name, the share's name
    // and the path below the share; the share, or null when it is unknown.
    LocalFSMapVal* splitCloudPath(const std::string& cloudPath, CloudFile& record, std::string& share,
                                  std::string& relative);
    static std::string localPathOf(const LocalFSMapVal& local, const std::string& relative);
    // The record's information, attributes text and size from info.
    void describe(CloudFile& record, const FSUtils::FileInfo& info, const std::string& path);
    // The "Device Configuration" pseudo-share's own root, which has no entry
    // on disk; false for any other entry.
    static bool describeConfigurationRoot(CloudFile& record, const std::string& share, const std::string& relative);
    // The "Device Configuration" pseudo-share, carrying configFilePath.
    void addDeviceConfigurationShare(const std::string& configFilePath);
    eRSSyncStatus scanShare(BackupThreadManager* manager, const std::string& shareName, LocalFSMapVal& share,
                            const BackupSetMatchResult& rootResult, BackupIterProgCb* errorSink,
                            NetworkSharesHandler* sharesHandler, OutputStream* lists[4], bool& answered);
    // Whether the backup sets select a folder given by its absolute path.
    bool isFolderSelected(const std::string& path);
    void writeListLine(OutputStream* out, const std::string& path, uint64_t& counter, bool wake);
    void allowUploads();
    // Ends the upload thread after its loop failed, telling the manager how.
    void finishUploadAfterFailure(BackupThreadManager* manager, const CaughtFailure& failure);

    std::map<std::string, std::unique_ptr<LocalFSMapVal>, case_insensitive_less> mShares;
    CloudCacheMap mVolumeCaches;
    ShareMap mUnresolvedShares;
    std::map<std::string, std::string, case_insensitive_less> mFailedShareScans;
    DataSet mIncludeTree;
    DataSet mExcludeTree;
    std::string mTransactionId;
    std::string mRestoreId;
    RestoreFailures mNotRestored;
    int mFilesWithoutAttributes = 0;
    int mFoldersWithoutAttributes = 0;
    int mFoldersWithoutTime = 0;
    SyncHandle* mSyncHandle = nullptr;
    bool mNoCloudCache = false;
    ManagementStatus* mManagementStatus = nullptr;
    std::vector<std::string> mFileTypes;
    bool mExtendedAttributes = false;

    // The work lists; the work-list folder's LocalFS is shared by the four
    // files.
    std::unique_ptr<LocalFS> mListsFS;
    std::unique_ptr<File> mDeleteListFile;
    std::unique_ptr<File> mCurrentListFile;
    std::unique_ptr<File> mNextListFile;
    std::unique_ptr<File> mNewListFile;
    std::mutex mListsMutex;
    std::condition_variable mListsCondition;
    uint64_t mNextListCount = 0;
    uint64_t mCurrentListCount = 0;
    uint64_t mDeleteListCount = 0;
    uint64_t mNewListCount = 0;
    bool mScanFinished = false;
    bool mUploadsAllowed = false;
    CloudFolder* mCloudFolder = nullptr;
    FileSync* mFileSync = nullptr;
    CloudFS* mCloudFS = nullptr;
    SyncProgCallback* mProgressCallback = nullptr;
    std::unique_ptr<InputStream> mDeleteListIn;
    std::unique_ptr<InputStream> mCurrentListIn;
    std::unique_ptr<InputStream> mNextListIn;
    std::unique_ptr<InputStream> mNewListIn;
    BackupStorageFilesIface* mStorageFiles = nullptr;
    bool mNoDeletions = false;
    BackupSetsMatcher mMatcher;
    // The selected mount points of the scan, loaded when it starts.
    std::unique_ptr<BackupMountRecord> mMountRecord;

    // The scan's progress counters, per run.
    int mFilesSinceReport = 0;
    long long mBytesSinceReport = 0;
    long long mFilesListed = 0;
    long long mBytesListed = 0;
    long long mLastReport = 0;
    bool mFirstCloudEndLogged = false;
};
