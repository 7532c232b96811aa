#pragma once
// What the transfer side (the download and upload tasks, the request
// handler's heal request and the portal folder requests) asks of the sync
// engine: its run state, the folders and their knowledge, the portal's
// conflict rules and capabilities, the engine's cache connections, portal
// link, monitor and event sender, and the status it shows. CloudSync
// implements it and outlives every transfer object it made; the pointers it
// hands out are borrowed. Called from the transfer threads, so every member
// must be thread-safe.
#include "common/FSUtils.h"
#include "fileSync/ExceptionsTypes.h"
#include "fileSync/FileGuid.h"

#include <map>
#include <memory>
#include <string>

class CloudFS;
class CloudSyncCounters;
class DataSet;
class DB;
class FileChangeEventSenderIface;
class FileSync;
class FileSystemMonitor;
class ManagementModule;
class StubScanSynchronizer;
class SyncCacheDownloadFiles;
class SyncCacheInfo;
class SyncCacheReader;
class SyncCacheWriter;
class SyncKnowledge;
class TransferFolder;

class SyncTransferServices {
public:
    virtual ~SyncTransferServices() = default;

    // Run state.
    virtual bool shouldTerm() = 0;
    // A restart was asked for and the run is stopping for it.
    virtual bool isSyncRestarting() const = 0;
    virtual bool isShouldTermAndStartSyncFlagSet() const = 0;
    // Sets the restart request; the engine acts on it once delaySeconds
    // have passed (0: at once).
    virtual void handleCallTermSync(const std::string& reason, int delaySeconds) = 0;
    virtual std::string getSyncError() = 0;

    // Folders: null when the engine has no such folder (any longer).
    virtual std::shared_ptr<TransferFolder> getTransferFolder(long long folderId) = 0;
    virtual std::map<long long, std::shared_ptr<TransferFolder>> getTransferFolders() = 0;
    virtual std::string getFolderOwner(long long folderId) = 0;
    virtual bool isInExcludeList(const std::string& fullName, const std::string& path, const std::string& name) = 0;
    virtual bool isFileLocked(long long folderId, const std::string& relativeName) = 0;
    virtual void registerLockedFile(long long folderId, const std::string& relativePath) = 0;
    // Re-derives every folder's status bits from the cache (the request
    // handler's worker).
    virtual void healFoldersStatuses(SyncCacheReader* reader) = 0;

    // Each folder's knowledge and history, by folder id.
    virtual void updateCloudSyncKnowledgeSuccess(long long folderId, const FileVersion& version,
                                                 SyncKnowledge& other) = 0;
    virtual void updateCloudSyncKnowledgeFailure(long long folderId, ExceptionsTypes::ExceptionType type,
                                                 const FileVersion& version) = 0;
    virtual void saveCloudSyncKnowledge(long long folderId, SyncCacheWriter* writer) = 0;
    virtual void updateAndSaveCloudSyncKnowledge(long long folderId, const FileVersion& version, SyncKnowledge& other,
                                                 SyncCacheWriter* writer) = 0;
    virtual void setBackupHistory(long long folderId, const DataSet& history) = 0;
    virtual std::string getDeviceUuid() = 0;
    virtual void notifyFilesChanges() = 0;

    // The portal's conflict rules and capabilities.
    virtual bool shouldPortalAlwaysWin() = 0;
    virtual bool shouldPortalWinInConflict() const = 0;
    virtual bool shouldPortalWinInFolderConflict() const = 0;
    virtual bool isPortalSupportMultipleUploads() const = 0;
    virtual bool isPortalVersionBefore(const std::string& version) = 0;
    virtual bool isStubsEnabled() = 0;
    // Seconds between the download side's exception reports.
    virtual int getSendExceptionsInterval() = 0;
    virtual int getSendLockedFolderExceptionsInterval() = 0;
    // The attribute text of an item; withExtended reads its ACL and
    // extended attributes first.
    virtual std::string syncToString(FSUtils::FileInfo& info, const std::string& fullPath, bool withExtended) = 0;

    // Status the engine shows.
    virtual void setStatusInUpload(bool uploading) = 0;
    // The download queue holds no file and none is in flight (the
    // download-queue thread, no lock of the task held).
    virtual void downloadQueueDrained() = 0;
    virtual void setCurrentUploadFile(const std::string& path) = 0;
    virtual void resetCurrentDownloadFileData() = 0;
    virtual void setForceGetUploadCounterFromDB() = 0;

    // The engine's collaborators; null while the engine has none.
    virtual SyncCacheWriter* getSyncCacheWriter() = 0;
    virtual SyncCacheInfo* getSyncCacheInfo() = 0;
    virtual SyncCacheDownloadFiles* getSyncCacheDownloadFiles() = 0;
    virtual CloudSyncCounters* getCloudSyncCounters() = 0;
    virtual CloudFS* getCloudFS() = 0;
    virtual FileSync* getFileSync() = 0;
    virtual FileSystemMonitor* getFileSystemMonitor() = 0;
    virtual FileChangeEventSenderIface* getFileChangeEventSender() = 0;
    virtual ManagementModule* getManagementModule() = 0;
    virtual StubScanSynchronizer* getStubScanSynchronizer() = 0;
    virtual DB* getDB() = 0;
};
