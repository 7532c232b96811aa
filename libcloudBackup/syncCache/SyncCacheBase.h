#pragma once
// The frame of every connection to a volume's sync cache CloudSync.db (the
// writer, the readers, the scan and staging writers, the upgrade
// connection): opening with fixed flags and settings, the NOCASE collation,
// the table of prepared statements by id, failures turned into exceptions
// (a damaged file also asks the engine to reset the cache), and
// interruption of one or all connections.
// Ownership: the connection owns its SQLite handle and its statements; the
// SyncCacheInfo is borrowed and must outlive it. A connection is used by one
// thread at a time under its owner's lock; only interrupt() and
// interruptAll() may come from other threads.
#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "libcloudBackup/syncCache/KnowledgeText.h"
#include "libcloudBackup/syncCache/QueryStmt.h"
#include "libcloudBackup/syncCache/SyncCacheException.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class SyncCacheInfo;

class SyncCacheBase {
public:
    static constexpr int OPEN_FLAGS = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    static const std::string EMPTY_STRING;
    static const std::string FILE_STATUS_OUT_OF_QUOTA_STR;
    static const std::string FILE_STATUS_REJECTED_BY_CUMULO_POLICY_STR;
    static const std::string FILE_STATUS_READ_ONLY_FOLDER_STR;

    SyncCacheBase(SyncCacheInfo* info, bool skipInitialisation);
    virtual ~SyncCacheBase();
    SyncCacheBase(const SyncCacheBase&) = delete;
    SyncCacheBase& operator=(const SyncCacheBase&) = delete;

    virtual void initStatements() {}
    virtual void createTables() = 0;

    // Opens a new connection object: with retry, a damaged file is deleted
    // and created anew once. On failure the object is gone and Exception
    // "Failed creating DB connection" (carrying SQLite's code) is raised.
    template <class Connection>
    static std::unique_ptr<Connection> init(std::unique_ptr<Connection> connection, int flags, bool retry) {
        try {
            if (retry)
                connection->init(flags);
            else
                connection->openDatabase(flags);
        } catch (const std::exception& e) {
            failedCreating(e);
        } catch (...) {
            failedCreatingUnknown();
        }
        return connection;
    }
    void init(int flags);
    void openDatabase(int flags);
    // Removes CloudSync.db and its -shm and -wal files; absent ones are fine.
    static void deleteDB(const std::string& folder);

    // Exception "getStmtFromMap: Failed to find statement %d in map" for an
    // id never registered.
    SqliteStatement& getStmtFromMap(int id);
    void termStatementsImpl();
    virtual void termStatements() {}
    void resetStatement(SqliteStatement& stmt);
    void execCommand(const char* sql);
    // Resets the statement, logs, asks for a cache reset on a damaged file
    // and raises "<message> (rc=<rc>, reason=<SQLite's text>)".
    [[noreturn]] void handleError(SqliteStatement& stmt, const std::string& message, int rc);
    // Runs one bind or step of stmt; SQLite's failure goes to handleError.
    template <class Operation>
    auto checked(SqliteStatement& stmt, const std::string& message, Operation operation) -> decltype(operation()) {
        try {
            return operation();
        } catch (const SqliteException& e) {
            handleError(stmt, message, e.code());
        }
    }
    bool validateStatements();

    void interrupt();
    static void interruptAll();

    void parseVersionsBlob(const std::string& text, VersionsVector* versions) const;
    void parseExceptionsBlob(const std::string& text, ExceptionsRangeMap* exceptions) const;

    // Whether two attribute texts differ in what counts for the folder
    // (withOwnerAndAttrs: owner, mode, ACL and extended attributes too).
    static bool checkAttrChanged(const std::string& attrA, const std::string& attrB, bool withOwnerAndAttrs);
    // Whether the row found by an item's inode (`rowAttr` at `rowPlace`)
    // holds another item than the one scanned (`attr` at `place`), places
    // as relative names. It does when the kinds differ (a file and a folder,
    // say) or when one place lies below the other: no rename puts an item
    // below itself or in the place of a folder that holds it, so the file
    // system gave a freed inode out again.
    static bool isOtherItem(const std::string& rowAttr, const std::string& rowPlace, const std::string& attr,
                            const std::string& place);
    // An iterator over a one-off statement, which it then owns; the caller
    // has bound it and locked mutex once (null: no lock).
    std::unique_ptr<FilesIterator> createFilesIteratorFinalizeCommand(long long folderId,
                                                                      std::unique_ptr<SqliteStatement> statement,
                                                                      std::recursive_mutex* mutex);

    // The text of a failed sync status (2, 3, 4); empty for any other.
    static const std::string& getFailedFileSyncError(int status);

    std::string getDeviceUuid() const;
    void setFilesToUploadCounter(int value);
    void setFilesToDownloadCounter(int value);
    void addFileToUpdateList(long long folderId, const std::string& path);

    // The NOCASE collation of every connection: NFD forms compared with
    // ASCII letters folded, the shorter prefix first; ASCII texts skip NFD.
    static int macNoCaseCollatingFunc(void* userData, int lengthA, const void* a, int lengthB, const void* b);

    SyncCacheInfo* getSyncCacheInfo() const { return mSyncCacheInfo; }
    // The path of CloudSync.db in the cache folder.
    std::string getDBPath() const;

    // The connection's handle, null while closed; for SQL of the owner's
    // own and diagnostics, under the owner's lock.
    sqlite3* db() const { return mDb; }

protected:
    bool skipsInitialisation() const { return mSkipInitialisation; }
    // Takes ownership; an id registered twice replaces the first.
    void registerStmt(int id, std::unique_ptr<QueryStmt> stmt);
    std::map<int, std::unique_ptr<QueryStmt>>& statements() { return mStatements; }
    // Runs this object's statements on owner's handle, which owner keeps
    // open: owner must outlive it. Prepares them unless owner skipped its own.
    void shareHandleOf(const SyncCacheBase& owner);

private:
    [[noreturn]] static void failedCreating(const std::exception& e);
    [[noreturn]] static void failedCreatingUnknown();
    void closeHandle();

    const bool mSkipInitialisation;
    SyncCacheInfo* const mSyncCacheInfo;
    sqlite3* mDb = nullptr;
    bool mOwnsHandle = true;
    std::map<int, std::unique_ptr<QueryStmt>> mStatements;

    static std::set<SyncCacheBase*> mActiveConnections;
    static std::mutex mActiveConnectionsMutex;
};
