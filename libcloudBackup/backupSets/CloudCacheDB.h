#pragma once
// One backup volume's SQLite cache (cloudCache.db) of what the portal holds
// for the current snapshot (table cloudfiles), what the last local scan found
// (localfiles) and the snapshot id it was last stamped with (snapshotid).
// The file is disposable: a corrupted file or the write-ahead log of an
// unclean stop gets it deleted, and the portal's listing refills it.
// Owns one connection; the threads of one run use it in turn (SQLite's
// serialized mode). An explicit transaction and a batch of committed files
// never overlap: each waits for the other to end, which is local work. A
// statement serves one iterator at a time: listing again with the same
// statement resets an iterator still in use. Failures throw
// Exception, a damaged file MsgException 4; the cache stays usable after a
// failed statement, only clear() and a failed opening leave it closed.
#include "fileSync/CloudCache.h"
#include "fileSync/CloudCacheIterator.h"
#include "fileSync/CloudFilesIterator.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SqliteStatement;

class CloudCacheDB : public CloudCache {
public:
    // Rows of one query as CloudFile records; the record is reused from row
    // to row. Lives no longer than its cache.
    class FilesIterator : public CloudFilesIterator, public CloudCacheIterator {
    public:
        FilesIterator(CloudCacheDB* cache, SqliteStatement* statement, const std::string& prefix,
                      bool withOtherSide);
        ~FilesIterator() override;
        bool nextImpl() override;
        CloudFile* getCloudFile() override { return mFile.get(); }

    private:
        CloudCacheDB* mCache;
        std::string mPrefix;
        bool mWithOtherSide;
        SqliteStatement* mStatement;
    };

    // Opens (or creates, mode 0600) folder + "/" + fileName; a temporary cache
    // starts empty and is deleted at close. Throws when it cannot open.
    CloudCacheDB(const std::string& folder, const std::string& fileName, bool temporary);
    ~CloudCacheDB() override;
    CloudCacheDB(const CloudCacheDB&) = delete;
    CloudCacheDB& operator=(const CloudCacheDB&) = delete;

    void createIndexes(bool cloudOnly) override;
    virtual std::string getCloudCachePath();
    void setLastStartedSnapshot(const std::string& snapshotId) override;
    virtual void commit();
    virtual void clearLocalFilesTable();
    void clear() override;
    virtual void walCheckpoint();
    void beginTransaction() override;
    void commitTransaction() override;
    void rollbackTransaction() override;
    void insertFileCloudData(const std::string& path, const std::string& name, int type,
                             const std::string& attributes, const std::string& md5, long long size) override;
    void insertCommittedFiles(const std::vector<UploadedFile>& files) override;
    void insertFileLocalData(const std::string& fullPath, int type, const std::string& attributes,
                             const std::string& md5, long long size) override;
    // The local row of that folder and name replaces (or adds) the cloud row.
    virtual void updateFileCloudData(const std::string& path, const std::string& name);
    void deleteFile(const std::string& path, const std::string& name) override;
    void deleteFileRecursive(const std::string& path, const std::string& name) override;
    // Start a new pass of getNextDeletedFile, after the last row yielded.
    virtual void deleteRemovedFiles();
    // Cloud rows without a local row, at most 1000 a pass, in row order; a
    // row a pass yields that is not deleted comes again in a later pass, once
    // the passes after it found nothing more.
    virtual bool getNextDeletedFile(std::string& path, std::string& name, long long& size);
    // The next pass starts from the first row.
    virtual void resetDeleteRemovedFiles();
    std::string getLastStartedSnapshot() override;
    // The cloud rows of folder ("" or "/" for the top), in tree order when
    // recursive; record paths are relative to folder.
    virtual std::unique_ptr<CloudCacheIterator> list(const std::string& folder, bool recursive);
    // Local rows that are new or changed, at most 1000 a pass.
    virtual std::unique_ptr<CloudCacheIterator> listUpdatedFile();
    bool isEmpty() override;
    virtual void getChangedFilesDetails(long long& totalSize, int& count);
    virtual void getRestoredFilesDetails(long long& totalSize, int& count);

    // Empties localfiles and drops its indexes.
    void createLocalFilesTable();
    void deleteFileFromLocalFiles(const std::string& path, const std::string& name);
    // Cloud rows missing or different locally.
    std::unique_ptr<CloudCacheIterator> listRestoreFiles();
    // Where SQLite puts the temporary files of sorts and temporary tables
    // (process-wide); failures are logged.
    void setTempStoreDirectory();

    // "/a//b/c/" gives "a/b" and "c"; a path of separators only gives two
    // empty texts and a log line.
    static void splitFileFullPath(const std::string& fullPath, std::string& folder, std::string& name);

protected:
    // A placeholder without a database (DummyCloudCache).
    explicit CloudCacheDB(const std::string& folder);

private:
    void openDatabase();
    void CreateTables();
    void InitStatements();
    void TermStatements();
    void closeConnection();
    void deleteDbFiles();
    std::string getTmpDbFileName() const { return mDbPath + "-wal"; }
    void dropIndexes();
    SqliteStatement& statement(const std::unique_ptr<SqliteStatement>& member);
    void insertFile(SqliteStatement& statement, const std::string& path, const std::string& name,
                    const std::string& filetype, const std::string& attributes, const std::string& md5,
                    long long size);
    void runPair(SqliteStatement& statement, const std::string& path, const std::string& name,
                 const std::string& prefix);
    void sums(SqliteStatement& statement, const char* failure, long long& totalSize, int& count);
    void startDeletionPass(long long afterRowId);
    [[noreturn]] void handleError(SqliteStatement& statement, const std::string& text, int code);
    std::unique_ptr<CloudCacheIterator> iterate(SqliteStatement& statement, const std::string& prefix,
                                                bool withOtherSide);

    std::string mFolder;
    std::string mDbPath;
    bool mTemporary = false;
    bool mPlaceholder = false;
    bool mCorrupted = false;
    bool mInvalidIndex = false;
    long long mLastDeletedRowId = 0;
    long long mDeletionPassStart = 0;
    bool mDeletionPassYielded = false;
    bool mDeletionPassOpen = false;
    sqlite3* mDb = nullptr;
    // Held while a batch of committed files is written, and to open or end an
    // explicit transaction; mTransactionOpen tells that one is open.
    std::mutex mTransactionMutex;
    bool mTransactionOpen = false;

    std::unique_ptr<SqliteStatement> mInsertCacheDB;
    std::unique_ptr<SqliteStatement> mInsertCloudFilesDB;
    std::unique_ptr<SqliteStatement> mUpdateCloudCacheDB;
    std::unique_ptr<SqliteStatement> mInsertLastSnapshotID;
    std::unique_ptr<SqliteStatement> mQueryFilesToDelete;
    std::unique_ptr<SqliteStatement> mQueryLastSnapshotID;
    std::unique_ptr<SqliteStatement> mDeleteLocalFile;
    std::unique_ptr<SqliteStatement> mDeleteFileByFullPath;
    std::unique_ptr<SqliteStatement> mDeleteRecursiveFileByFullPath;
    std::unique_ptr<SqliteStatement> mDeleteFileFromLocalFiles;
    std::unique_ptr<SqliteStatement> mDeleteLastSnapshotID;
    std::unique_ptr<SqliteStatement> mCommit;
    std::unique_ptr<SqliteStatement> mQueryAllFilesInFolderRecursive;
    std::unique_ptr<SqliteStatement> mQueryAllFilesInFolder;
    std::unique_ptr<SqliteStatement> mQueryAllShares;
    std::unique_ptr<SqliteStatement> mQueryAllFiles;
    std::unique_ptr<SqliteStatement> mQueryUpdatedFiles;
    std::unique_ptr<SqliteStatement> mQueryRestoreFiles;
    std::unique_ptr<SqliteStatement> mQuerySumUpdatedFiles;
    std::unique_ptr<SqliteStatement> mQuerySumRestoredFiles;

    struct StatementDef;
    static const StatementDef kStatements[];
};
