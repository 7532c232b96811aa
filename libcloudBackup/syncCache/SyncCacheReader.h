#pragma once
// One read connection to a volume's sync cache. Every component that reads
// the cache owns a reader of its own; its methods take the reader's
// recursive lock, which iterators it hands out keep until they are gone.
// Owned by its creator; the SyncCacheInfo must outlive it.
// Threads: any thread may call any method; calls of one reader are
// serialised by its lock, and a thread holding a live iterator of the
// reader may go on calling its other methods. Iterators are deleted on the
// thread that created them, before the reader; at most one live iterator
// per list method and reader (they share the method's statement).
// Failures: every SQLite failure goes to handleError and raises; none reads
// as "no row".
#include "db/DataSet.h"
#include "fileSync/DownloadQueueFile.h"
#include "fileSync/SyncCacheReader_IF.h"
#include "libcloudBackup/syncCache/FileFullName.h"
#include "libcloudBackup/syncCache/FilesInUploadIterator.h"
#include "libcloudBackup/syncCache/NotDownloadedFilesIterator.h"
#include "libcloudBackup/syncCache/PinnedSubFolder.h"
#include "libcloudBackup/syncCache/PopulatePath.h"
#include "libcloudBackup/syncCache/SyncCacheBase.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <deque>
#include <functional>
#include <vector>

class SyncCacheReader : public SyncCacheBase, public SyncCacheReader_IF {
public:
    // The reads of one step in one read transaction: the database's read
    // lock is taken once and every read sees the same committed state. The
    // reader's lock is held throughout, so no other thread's read joins a
    // snapshot that a later commit made stale; the next snapshot sees that
    // commit. Within an open transaction of the connection (a reader on a
    // writer's connection) it adds nothing. Lives on one thread's stack.
    class ReadSnapshot {
    public:
        explicit ReadSnapshot(SyncCacheReader& reader);
        ~ReadSnapshot();
        ReadSnapshot(const ReadSnapshot&) = delete;
        ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    private:
        SyncCacheReader& mReader;
        std::unique_lock<std::recursive_mutex> mLock;
        bool mBegun = false;
    };

    // Overlay codes of a file or folder path (FileOverlayIcon).
    static constexpr int OVERLAY_NO_FILE = 0;
    static constexpr int OVERLAY_SYNCED = 3;
    static constexpr int OVERLAY_PENDING = 4;
    static constexpr int OVERLAY_FAILED = 9;

    // Each duplicate (path, name) pair of live rows once.
    class DuplicateFilesIterator : public SyncCacheStatementIterator {
    public:
        DuplicateFilesIterator(long long folderId, SqliteStatement& statement, std::recursive_mutex* mutex,
                               SyncCacheBase& connection);
        bool nextImpl() override;
    };
    // The GUID and GVSN of excluded items.
    class DeletedExcludeFilesIterator : public SyncCacheStatementIterator {
    public:
        DeletedExcludeFilesIterator(long long folderId, SqliteStatement& statement, std::recursive_mutex* mutex,
                                    SyncCacheBase& connection);
        bool nextImpl() override;
    };

    // A new open read-only reader; throws "Failed creating DB connection".
    static std::unique_ptr<SyncCacheReader> createSyncCacheReader(SyncCacheInfo* info, bool skipInitialisation);

    // A reader on owner's connection, which sees owner's open transaction;
    // its calls take lock, owner's, so they never run beside owner's own.
    // Owner must outlive it.
    static std::unique_ptr<SyncCacheReader> createOnConnectionOf(SyncCacheBase& owner, std::recursive_mutex& lock);

    // lock null: a lock of the reader's own.
    SyncCacheReader(SyncCacheInfo* info, bool skipInitialisation, std::recursive_mutex* lock = nullptr);
    ~SyncCacheReader() override;

    void initStatements() override;
    // A reader never creates tables.
    void createTables() override {}

    // Single files. By GUID deleted rows are found too (their attributes are
    // not parsed); by place or identity only live ones.
    virtual bool getLocalFile(long long folderId, const FileGuid& guid, CloudFile& file);
    virtual bool getLocalFile(long long folderId, const std::string& path, const std::string& name, CloudFile& file);
    virtual bool getLocalFile(long long folderId, const FileUniqueId& id, CloudFile& file);
    virtual bool getFileUsingInode(long long folderId, const FileUniqueId& id, CloudFile& file);
    virtual bool getFileUsingInode(long long folderId, const FileUniqueId& id);
    virtual bool isFileExists(long long folderId, const FileUniqueId& id);
    virtual bool isFileExists(long long folderId, const std::string& path, const std::string& name,
                              const FileUniqueId& id);
    // The live row's identity, else ZERO_UNIQUE_ID.
    virtual FileUniqueId getInodeUsingFile(long long folderId, const std::string& path, const std::string& name);
    // A stored row as getFileAttr reports it.
    struct FileAttr {
        FileGuid guid;
        std::string path;
        std::string name;
        std::string attr;
        // "true" or "false", as the deleted column holds it.
        std::string deleted;
        FileUniqueId uniqueId;
    };
    // By identity first, then by place; found is the stored row's (so a
    // file renamed on disk reports its stored place). Untouched when false.
    virtual bool getFileAttr(long long folderId, const FileUniqueId& id, const FileFullName& fullName, FileAttr& found);
    // The live row's sync status (eFileSyncStatus); untouched when false.
    bool getFileSyncedValueByName(long long folderId, const std::string& path, const std::string& name,
                                  int& value) override;
    virtual bool getFileSyncedValueByName(long long folderId, const std::string& path, const std::string& name,
                                          eFileSyncStatus& status);
    virtual bool getFileSyncedValueByGuid(long long folderId, const FileGuid& guid, eFileSyncStatus& status);
    virtual bool getFileSyncedValueByGvsn(long long folderId, const FileVersion& gvsn, eFileSyncStatus& status);
    // Whether a scanned change is outdated by the cache: 1 when a row of the
    // file (by identity or place, deleted ones too) carries a newer GVSN of
    // this device than scanVersion, 2 when another device's row differs in
    // attributes from the item's now, else 0 (also while the cache closes).
    // attrNow reads the item again: asked once, and only for such a row.
    virtual int isFilesTableMoreUpdated(long long folderId, const CloudFile& file, long long scanVersion,
                                        const std::function<std::string()>& attrNow, bool withOwnerAndAttrs);
    // The next live child of path after (name, rowId) in (NOCASE name, row
    // id) order, so that names equal but for case are each visited; rowId
    // receives the child's row id (-1 starts before every row of name). The
    // plain form skips children without a local copy (inode 0).
    virtual bool getNextFileUsingPathAndName(long long folderId, const std::string& path, const std::string& name,
                                             CloudFile& file, long long& rowId);
    virtual bool getNextFileUsingPathAndNameNoCaching(long long folderId, const std::string& path,
                                                      const std::string& name, CloudFile& file, long long& rowId);
    virtual bool getNextFileUsingPathAndNameBase(int statementId, const char* label, long long folderId,
                                                 const std::string& path, const std::string& name, CloudFile& file,
                                                 long long& rowId);
    struct ChildRow {
        CloudFile file;
        long long rowId = -1;
        // False: file holds only the path, name, identity and type.
        bool whole = true;
    };
    // Names whose rows with a local copy are wanted without the rest of
    // their row (nothing else is parsed for them).
    using NameOnly = std::function<bool(const std::string& name)>;
    // The next page (up to NEXT_CHILDREN_PAGE) of the children the one-by-one
    // forms above hand out from (name, rowId) on, in their order; fewer than
    // a page: the last ones. A deque, since a copied CloudFile loses its
    // identity. Rows nameOnly accepts (when given) come without the whole.
    virtual void getNextFilesUsingPathAndName(long long folderId, const std::string& path, const std::string& name,
                                              long long rowId, bool skipWithoutLocalCopy,
                                              std::deque<ChildRow>& page, const NameOnly& nameOnly);
    // A row at a place as the changed-files query compares it with a
    // scanned item, with what the deleted-file check reads of it; a value
    // absent when it is NULL or of another kind.
    struct PlaceRow {
        std::string path;
        std::string name;
        std::optional<std::string> md5;
        std::optional<long long> inode;
        std::optional<std::string> fsId;
        bool live = false;
        FSUtils::fileType type = FSUtils::NO_INFO;
    };
    // Every row (deleted ones too) whose path equals path as the cache's
    // NOCASE collation matches it, in NOCASE order of names.
    virtual void getPlaceRows(long long folderId, const std::string& path, std::vector<PlaceRow>& rows);
    // Stored knowledge of a folder (nothing stored: the empty text's).
    virtual void getVersionsVector(long long folderId, VersionsVector& versions);
    virtual void getExceptionsVector(long long folderId, ExceptionsRangeMap& exceptions);
    virtual void getPortalVersionsVector(long long folderId, VersionsVector& versions);
    virtual void getPortalExceptionsVector(long long folderId, ExceptionsRangeMap& exceptions);
    // 0 when none is stored.
    virtual long long getLastUsnJournal(long long folderId);

    // Fills file from a row of the columns gvsn_device, gvsn_version,
    // guid_device, guid_version, attr, deleted, modified_date, name, inode,
    // fs_id, synced, path.
    static void setLocalFile(const SqliteStatement& row, CloudFile& file);
    // The column's bytes up to the first NUL; empty for NULL.
    static std::string readBlobFromDb(const SqliteStatement& row, int column);

    // Status and counts.
    // Overlay code of a file: OVERLAY_NO_FILE without a live row.
    virtual int getFileSynced(long long folderId, const std::string& path, const std::string& name,
                              eFileSyncStatus& status);
    // Overlay code of a folder path and everything below it: pending before
    // failed (statuses then left as they are); failed adds the statuses found.
    virtual int getFolderSynced(long long folderId, const std::string& path, std::set<eFileSyncStatus>& statuses);
    bool isFolderContainsNonSyncedFiles(long long folderId, const std::string& path);
    // Adds the failure statuses found; true when statuses is not empty.
    bool isFolderContainsSyncedErrorFiles(long long folderId, const std::string& path,
                                          std::set<eFileSyncStatus>& statuses);
    // False without a query while the cache closes.
    virtual bool isFolderContainsFilesWithStatus(long long folderId, eFileSyncStatus status);
    virtual bool isErrorExistOnReadOnlyFolder(long long folderId);
    virtual bool isFolderRejectByPolicy(long long folderId);
    virtual bool isFolderOutOfQuota(long long folderId);
    virtual bool isCloudFolderDownloading(long long folderId);
    virtual bool isCloudFolderUploading(long long folderId);
    bool booleanFolderQuery(long long folderId, int statementId, const char* label);
    // Pending live rows at path and below; 0 without a query for "".
    virtual int countNotSyncedFilesUnderPath(long long folderId, const std::string& path);
    virtual int getNumNotSyncedFilesFromDB(long long folderId);
    // Totals of all folders' counters (0 without rows).
    virtual int getTotalUploadingFiles();
    int getTotalDownloadingFiles();
    int getNumOfFilesFromDownloadQueueForFolder(long long folderId);
    // A live row directly at path has no local copy (inode 0).
    virtual bool shouldFixPopulate(long long folderId, const std::string& path);
    virtual bool shouldUpdateInodesUnderPath(long long folderId, const std::string& path);
    // A deleted row directly at path still has a local inode.
    virtual bool isPathContainFile(long long folderId, const std::string& path);

    // Lists. Each iterator holds the reader's lock until it is deleted.
    virtual std::unique_ptr<FilesIterator> getFailedFilesList(long long folderId);
    virtual std::unique_ptr<FilesIterator> getReadOnlyFailedFilesList(long long folderId);
    // The live rows directly at path.
    virtual std::unique_ptr<FilesIterator> getFileSyncedList(long long folderId, const std::string& path);
    virtual std::unique_ptr<DuplicateFilesIterator> getDuplicateFilesList(long long folderId);
    virtual std::unique_ptr<FilesIterator> getAllFilesUsingPathAndName(long long folderId, const std::string& path,
                                                                        const std::string& name);
    // The excluded items of the item at path: at path and below it, and the
    // item and its ".zovra.deleted.<name>.*" copies beside it.
    virtual std::unique_ptr<DeletedExcludeFilesIterator> getDeletedExcludeFilesList(long long folderId,
                                                                                    const std::string& path);
    // Up to ZERO_INODE_LIMIT live rows directly at path without a local copy,
    // by name after name; pass the last name back for the next page.
    virtual std::unique_ptr<NotDownloadedFilesIterator> getFilesZeroInodeInPath(long long folderId,
                                                                                const std::string& path,
                                                                                const std::string& name);
    virtual std::unique_ptr<FilesIterator> getAllFilesWithoutFsId(long long folderId);
    // This device's rows (deleted ones too) above gvsnVersion in version
    // order; a negative limit is no limit.
    virtual std::unique_ptr<FilesIterator> getChangedFilesForUpload(long long folderId, const std::string& gvsnDevice,
                                                                     long long gvsnVersion, int limit);
    virtual std::unique_ptr<FilesIterator> getExceptionsForUpload(long long folderId, const std::string& gvsnDevice,
                                                                   long long first, long long last);
    // Pending live rows of every folder, by folder id.
    virtual std::unique_ptr<FilesInUploadIterator> getNotSyncedFilesList();
    // Every row (deleted ones too) as a data-set list, cut short when the
    // cache starts closing.
    virtual DataSet getAllFilesInFolder(long long folderId);
    virtual DataSet getNonRecursiveFilesByPath(long long folderId, const std::string& path);
    DataSet getFilesFromDB(SqliteStatement& statement);

    // Download queue, folder ids, populate paths and pins.
    std::unique_ptr<DownloadQueueFile> getNextFileToDownload(long long afterId,
                                                             const std::set<FileGuid, GuidComp>& skipped,
                                                             CloudFile& localFile) override;
    std::unique_ptr<DownloadQueueFile> getFileFromDownloadQueue(const FileGuid& guid);
    // The row alone: its parent is not looked up, so path stays empty and
    // parentFound false. For callers that need the row's values, not its place.
    std::unique_ptr<DownloadQueueFile> getDownloadQueueRow(const FileGuid& guid);
    std::unique_ptr<DownloadQueueFile> getNextDownloadFile(const SqliteStatement& row);
    // The highest download-queue id, 0 for an empty queue (64-bit: queue
    // ids never wrap).
    virtual long long getMaxIdInDownloadQueue();
    // The reads below add to what the containers hold.
    virtual void getAllActiveFolderIdsFromDB(std::set<long long>& folderIds);
    virtual void getAllDeletedFolderIdsFromDB(std::set<long long>& folderIds);
    void getPopulatePathsFromDB(std::vector<PopulatePath>& paths);
    // False when the cache started closing before all rows were read.
    virtual bool getPinnedFolders(std::set<PinnedSubFolder>& folders);
    // -1 when none is stored.
    long long getPinningVersion();

    std::recursive_mutex& getLock() { return mReaderMutex; }

private:
    static void readStateColumns(const SqliteStatement& row, int inodeColumn, CloudFile& file);
    template <class AddRow>
    bool readWholeTable(int statementId, const char* failure, AddRow addRow);
    std::unique_ptr<SqliteStatement> prepareFolderQuery(const std::string& sql, const char* failure);
    int readCount(int statementId, const char* failure, long long folderId, const char* bindFailure);
    bool pathProbe(int statementId, long long folderId, const std::string& path, const char* folderFailure,
                   const char* pathFailure, const char* stepFailure);

    std::recursive_mutex mOwnMutex;
    std::recursive_mutex& mReaderMutex;
};
