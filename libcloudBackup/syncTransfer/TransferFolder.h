#pragma once
// A synced folder as the transfer side (the download and upload tasks, the
// conflict handlers, the monitor and the portal folder requests) uses it:
// its ids and places, its modes, its status bits, its knowledge and the
// metadata download's exceptions, and the rows of its own items it writes.
// The sync engine's FolderData implements it; the engine owns every folder
// and hands them out as shared pointers, so a holder keeps one alive.
// Threads: the transfer threads call it; each member takes the folder's own
// locks as it needs them.
// Locks of a folder the transfer side takes or reaches (outer first;
// FolderData.h has the folder's whole order):
//   - getFolderLock (recursive): a download decision on one of the folder's
//     records and the metadata transactions hold it, before the download
//     task's queue mutex, before the cache's writer lock.
//   - the metadata download's lock (setInDownloadMetadata,
//     insertExceptionInDownloadMetadata, deleteResolvedExceptions), before
//     the knowledge's lock.
#include "fileSync/ExceptionsTypes.h"
#include "fileSync/FileGuid.h"
#include "fileSync/FolderData_IF.h"

#include <cstdint>
#include <mutex>
#include <string>

class CloudFolder;
class DataSet;
class ExceptionsRangeMap;
class FileUniqueId;
class LocalFS;
class PlacedFiles;
class SyncCacheReader;
class SyncCacheWriter;
class SyncKnowledge;

class TransferFolder : public FolderData_IF {
public:
    // Ids, places and modes.
    virtual long long getFolderId() const = 0;
    // Copies: the portal's answers change them while transfers read them.
    virtual std::string getName() const = 0;
    virtual std::string getOwner() const = 0;
    virtual const std::string& getLocalPath() const = 0;
    virtual const std::string& getRealPath() const = 0;
    // Null until the folder is attached.
    virtual CloudFolder* getCloudFolder() const = 0;
    virtual LocalFS* getLocalFS() const = 0;
    virtual bool getIsReadOnly() const = 0;
    virtual bool isExtendedAttributesEnabled() const = 0;
    // Set while a read-only folder is synced back to the portal's state.
    virtual bool getReadOnlyRevert() const = 0;
    virtual bool shouldSyncFolder() const = 0;
    virtual bool isInExcludeFolders(std::string relativePath) = 0;
    virtual bool isInExcludeFolders(const std::string& path, const std::string& name) = 0;
    virtual bool isCaching(const std::string& path) = 0;
    virtual std::recursive_mutex& getFolderLock() = 0;
    // What the download side placed here, for the change listener.
    virtual PlacedFiles& getPlacedFiles() = 0;

    // Status bits.
    virtual void addSyncStatus(uint32_t bits) = 0;
    virtual void removeSyncStatus(uint32_t bits) = 0;

    // Knowledge.
    virtual SyncKnowledge* getSyncKnowledge(SyncCacheReader* reader) = 0;
    virtual void setSyncKnowledge(SyncCacheReader* reader) = 0;
    virtual bool hasSyncKnowledge() const = 0;
    virtual void updateCloudSyncKnowledgeFailure(ExceptionsTypes::ExceptionType type, const FileVersion& version) = 0;
    virtual void updateCloudSyncKnowledgeSuccess(const FileVersion& version, SyncKnowledge& other) = 0;
    virtual void saveCloudSyncKnowledge(SyncCacheWriter* writer) = 0;
    // The change feed's metadata download: while a reply is applied, failed
    // versions are also collected; the end settles them with the ranges sent.
    virtual void setInDownloadMetadata(bool on) = 0;
    virtual void insertExceptionInDownloadMetadata(ExceptionsTypes::ExceptionType type,
                                                   const FileVersion& version) = 0;
    virtual void deleteResolvedExceptions(ExceptionsRangeMap& fromPortal, SyncKnowledge& portalKnowledge,
                                          const ExceptionsRangeMap& resolved, SyncCacheReader* reader) = 0;
    virtual void setBackupHistory(const DataSet& ds) = 0;

    // Rows of the folder's own items.
    virtual void setFileDeleted(const std::string& path, const std::string& name, SyncCacheWriter* writer) = 0;
    virtual bool insertFileToLocalSync(const std::string& path, const std::string& name, const FileUniqueId& id,
                                       const std::string& attrText, long long modifiedTime, SyncCacheWriter* writer,
                                       bool force) = 0;
    // True when the row changed.
    virtual bool folderLocalFileSystemUpdateFile(const std::string& relativeName, SyncCacheWriter* writer) = 0;
};
