#pragma once
// What the folder model asks of the sync engine: its run state, the local
// version counter and the portal's waiting change request, the exclusion
// rules, the stub mode and the portal's stub capabilities, the caching
// module's pins, the file-system monitor's locked files, the scans' stop
// flags, queues, stub lock and progress counters, the download queue, and
// the engine's cache writer and configuration. CloudSync implements it;
// it outlives every FolderData it made. Called from the engine's threads
// and the folders' listener threads, so every member must be thread-safe.
#include "common/FSUtils.h"

#include <string>

class CloudFile;
class DB;
class StubScanSynchronizer;
class SyncCacheReader;
class SyncCacheWriter;

class SyncEngineServices {
public:
    // A sub-tree the scan-on-change worker is to scan.
    struct ChangedFolderForScan {
        long long folderId = 0;
        std::string path;
        bool pinning = false;
        bool userRequest = false;
    };

    virtual ~SyncEngineServices() = default;

    // Run state.
    virtual bool shouldTerm() = 0;
    virtual bool isCloudSyncRunning() = 0;
    virtual void setRestartSync() = 0;
    virtual void restartCloudSyncAndPerformFullScan(long long folderId, const std::string& reason) = 0;
    virtual void setSyncError(const std::string& text, int globalStatus) = 0;

    // Versions and the portal's waiting change request.
    virtual long long getMaxVersionNumber() = 0;
    virtual std::string getDeviceUuid() = 0;
    virtual void notifyFilesChanges() = 0;

    // Rules and capabilities.
    virtual bool isInExcludeList(const std::string& fullName, const std::string& path, const std::string& name) = 0;
    virtual bool isStubsEnabled() = 0;
    // The caching module's answer; false without a module.
    virtual bool isPinnedByCachingModule(long long folderId, const std::string& path) = 0;
    virtual bool skipDownloadOnRename() = 0;
    virtual bool skipDownloadOnUpdateXAttr() = 0;
    virtual void updateFileInfoWithAdditionalAttr(const std::string& fullPath, FSUtils::FileInfo& info) = 0;
    virtual bool isFileLocked(long long folderId, const std::string& relativeName) = 0;

    // Scans.
    virtual void pushChangedFolderForScan(const ChangedFolderForScan& item) = 0;
    // Stops the scan-on-change queue and puts item first: the work a
    // stopped sub-tree scan did not finish.
    virtual void pushChangedFolderForScanToFront(const ChangedFolderForScan& item) = 0;
    virtual void markFolderToScan(SyncCacheWriter* writer, long long folderId, bool force) = 0;
    // A scan, deleted-file check or repair pass is to end now.
    virtual bool shouldTermFullScan() = 0;
    virtual bool shouldTermConflictFilesRemoval() = 0;
    // The number of the current full-scan round.
    virtual long long getFullScanId() = 0;
    // Keeps a stub's scan and its download apart.
    virtual StubScanSynchronizer* getStubScanSynchronizer() = 0;
    // Creates the placeholders of a folder path again (the downloader's);
    // true when the path is populated.
    virtual bool populateFiles(long long folderId, const std::string& path, bool force) = 0;
    // Queues a row's item for download (the download side's queue, which
    // wakes its thread).
    virtual void insertFileToDownloadQueue(long long folderId, SyncCacheWriter* writer, SyncCacheReader* reader,
                                           CloudFile* file) = 0;

    // Progress of a full scan and its deleted-file check.
    virtual void increaseScanningCounter() = 0;
    // The check's progress is told against the number of items scanned.
    virtual void setCheckedForDeleteTotalToScanned() = 0;
    virtual void increaseFilesCheckedForDeleteCounter() = 0;
    virtual void increaseRemoveDeletedFilesCounter() = 0;

    // Whether a template folder's missing root may be made at realPath:
    // the portal chose the path, the daemon would make it.
    virtual bool isAllowedTemplateFolder(const std::string& realPath) = 0;

    // The engine's single cache writer (null while no cache is open) and
    // its configuration database.
    virtual SyncCacheWriter* getSyncCacheWriter() = 0;
    virtual DB* getDB() = 0;
};
