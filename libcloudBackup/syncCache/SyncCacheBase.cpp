#include "libcloudBackup/syncCache/SyncCacheBase.h"

#include "common/Dlog.h"
#include "common/PrivateFile.h"
#include "common/StringUtils.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

const std::string SyncCacheBase::EMPTY_STRING;
const std::string SyncCacheBase::FILE_STATUS_OUT_OF_QUOTA_STR = "Out of quota";
const std::string SyncCacheBase::FILE_STATUS_REJECTED_BY_CUMULO_POLICY_STR = "Rejected by Cumulo policy rule";
const std::string SyncCacheBase::FILE_STATUS_READ_ONLY_FOLDER_STR = "Folder is read only";

// Raw pointers, not owned: the constructor adds an object and the destructor removes it, both
// under the mutex below.
std::set<SyncCacheBase*> SyncCacheBase::mActiveConnections;
std::mutex SyncCacheBase::mActiveConnectionsMutex;

namespace {
bool isAscii(const unsigned char* text, int length) {
    for (int i = 0; i < length; ++i)
        if (text[i] >= 0x80) return false;
    return true;
}
}  // namespace

// Opens nothing yet; the handle comes from init() or shareHandleOf().
SyncCacheBase::SyncCacheBase(SyncCacheInfo* info, bool skipInitialisation)
    : mSkipInitialisation(skipInitialisation), mSyncCacheInfo(info) {
    std::lock_guard<std::mutex> lock(mActiveConnectionsMutex);
    mActiveConnections.insert(this);
}

SyncCacheBase::~SyncCacheBase() {
    interrupt();
    {
        // Leaving the set must come before closing, or interruptAll() could pass a closed handle
        // to sqlite3_interrupt().
        std::lock_guard<std::mutex> lock(mActiveConnectionsMutex);
        mActiveConnections.erase(this);
    }
    // Finalizes this object's statements even on a shared handle, which is then left open for its
    // owner to close.
    mStatements.clear();
    if (mDb && mOwnsHandle && sqlite3_close_v2(mDb) != SQLITE_OK) DlogFunc(DLOG_ERROR, "Sync sqlite3_close Failed");
}

void SyncCacheBase::shareHandleOf(const SyncCacheBase& owner) {
    {
        // interrupt() reads the handle and the ownership flag together under this mutex, so both
        // change in one step.
        std::lock_guard<std::mutex> lock(mActiveConnectionsMutex);
        mDb = owner.mDb;
        mOwnsHandle = false;
    }
    // The owner's flag decides, not this object's: an owner that skipped initialisation has not
    // made sure that the tables exist, and statements cannot be prepared against missing tables.
    if (!owner.mSkipInitialisation) initStatements();
}

void SyncCacheBase::failedCreating(const std::exception& e) {
    DlogFunc(DLOG_ERROR, "Exception %s when creating DB connection", e.what());
    // SQLite's code travels on in the new exception, so a caller can still tell a damaged file
    // from a busy one. The method always throws.
    const int rc = SyncCacheException::rcOf(e);
    if (auto cause = dynamic_cast<const Exception*>(&e))
        throw SyncCacheException("Failed creating DB connection", rc, *cause);
    throw SyncCacheException("Failed creating DB connection", rc);
}

void SyncCacheBase::failedCreatingUnknown() {
    DlogFunc(DLOG_ERROR, "Unknown exception when creating DB connection");
    throw SyncCacheException("Failed creating DB connection - Unknown exception", 0);
}

void SyncCacheBase::init(int flags) {
    try {
        openDatabase(flags);
    } catch (const SyncCacheException& e) {
        // Only a file SQLite cannot use is given up; a busy, full or
        // failing disk keeps the sync state for the next attempt.
        if (!SyncCacheException::isDamagedFile(e.rc())) throw;
        DlogFunc(DLOG_ERROR, "Sync cache in %s is damaged (rc=%d), creating it anew",
                 mSyncCacheInfo->getPath().c_str(), e.rc());
        // openDatabase() has closed its handle before it threw, so no connection of this object
        // still uses the files removed here.
        deleteDB(mSyncCacheInfo->getPath());
        SyncCacheInfo::mFirstRun = true;
        // This second attempt is outside the try, so another failure goes to the caller and there
        // is no endless cycle of deleting and reopening.
        openDatabase(flags);
    }
}

std::string SyncCacheBase::getDBPath() const {
    return mSyncCacheInfo->getPath() + "/" + SyncCacheInfo::DB_FILE_NAME;
}

void SyncCacheBase::closeHandle() {
    mStatements.clear();
    sqlite3* handle = nullptr;
    {
        // The handle is taken out under the mutex and closed after it is released: an interrupt
        // from another thread finds either an open handle or null.
        std::lock_guard<std::mutex> lock(mActiveConnectionsMutex);
        std::swap(handle, mDb);
    }
    if (handle) sqlite3_close_v2(handle);
}

void SyncCacheBase::openDatabase(int flags) {
    // Thrown before the try below, this stays a plain Exception, which init() does not catch.
    if (!mSyncCacheInfo) throw Exception("Error opening cloud sync db, cloud sync is not running");
    const std::string path = getDBPath();
    // Owner-only from its creation on, and so are its -wal and -shm files.
    if ((flags & SQLITE_OPEN_CREATE) && !makePrivateFile(path))
        DlogFunc(DLOG_ERROR, "Cannot make the sync cache %s private: %s\n", path.c_str(), strerror(errno));
    try {
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &handle, flags | OPEN_FLAGS, nullptr);
        {
            // Stored before rc is looked at, because SQLite usually returns a handle even when
            // opening failed, and that handle must be closed too.
            std::lock_guard<std::mutex> lock(mActiveConnectionsMutex);
            mDb = handle;
        }
        if (rc != SQLITE_OK) {
            closeHandle();
            throw SyncCacheException(StringUtils::formatString(0, "Error opening cloud sync db in path %s", path.c_str()),
                                     rc);
        }
        bool normal = false;
        try {
            SqliteStatement mode(mDb, "PRAGMA locking_mode;");
            normal = mode.step() && StringUtils::toUpper(mode.columnText(0)) == "NORMAL";
        } catch (const SqliteException& e) {
            DlogFunc(DLOG_WARNING, "SyncCacheBase: cannot read the locking mode: %s\n", e.what());
        }
        if (!normal) {
            try {
                SqliteStatement::execute(mDb, "PRAGMA locking_mode = NORMAL;");
            } catch (const SqliteException& e) {
                throw SyncCacheException("Failed to set PRAGMA locking_mode", e.code());
            }
        }
        try {
            SqliteStatement::execute(mDb, "PRAGMA synchronous = NORMAL;");
        } catch (const SqliteException& e) {
            // The first statement that reads the file: one SQLite cannot
            // use is no reason to go on.
            if (SyncCacheException::isDamagedFile(e.code()))
                throw SyncCacheException("Failed to set PRAGMA synchronous: " + e.reason(), e.code());
            DlogFunc(DLOG_ERROR, "Failed to set PRAGMA synchronous: %s, continue with default (probably full)",
                     e.reason().c_str());
        }
        // Replaces SQLite's built-in NOCASE, which folds ASCII letters only. A collation belongs
        // to one connection, so each opened handle needs it, and it must be in place before
        // tables, indexes and statements that use it are made.
        rc = sqlite3_create_collation_v2(mDb, "NOCASE", SQLITE_UTF8, nullptr, &macNoCaseCollatingFunc, nullptr);
        if (rc != SQLITE_OK)
            throw SyncCacheException(
                StringUtils::formatString(0, "sqlite3_create_collation_v2 (for \"NOCASE\") failed, rc = %d", rc), rc);
        if (!mSkipInitialisation) {
            createTables();
            initStatements();
        }
    } catch (const Exception& e) {
        closeHandle();
        DlogFunc(DLOG_ERROR, "Failed to open database. error = %s", e.what());
        // The code is carried over from the cause, as init() decides by it whether the file is
        // given up.
        throw SyncCacheException("Failed to open sync database", SyncCacheException::rcOf(e), e);
    }
}

// The -wal and -shm files go with the database, since a log left by the old file must not stand
// beside a new one. A missing file is no error; any other failure is logged and the remaining
// names are still tried.
void SyncCacheBase::deleteDB(const std::string& folder) {
    for (const char* name : {SyncCacheInfo::DB_FILE_NAME, SyncCacheInfo::SHM_FILE_NAME, SyncCacheInfo::WAL_FILE_NAME}) {
        const std::string path = folder + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            DlogFunc(DLOG_ERROR, "Failed to delete %s: errno %d", path.c_str(), errno);
    }
}

// The reference stays valid until the id is registered again or the statements are cleared. An
// unknown id throws instead of returning an empty statement.
SqliteStatement& SyncCacheBase::getStmtFromMap(int id) {
    auto it = mStatements.find(id);
    if (it == mStatements.end()) {
        const std::string text = StringUtils::formatString(0, "getStmtFromMap: Failed to find statement %d in map", id);
        DlogFunc(DLOG_ERROR, "%s", text.c_str());
        throw Exception(text);
    }
    return it->second->stmt();
}

void SyncCacheBase::termStatementsImpl() { mStatements.clear(); }

// Registering an id a second time destroys the statement held before.
void SyncCacheBase::registerStmt(int id, std::unique_ptr<QueryStmt> stmt) { mStatements[id] = std::move(stmt); }

void SyncCacheBase::resetStatement(SqliteStatement& stmt) { stmt.reset(); }

void SyncCacheBase::execCommand(const char* sql) {
    try {
        SqliteStatement::execute(mDb, sql);
    } catch (const SqliteException& e) {
        DlogFunc(DLOG_ERROR, "Failed command: %s. rc=%d", sql, e.code());
        throw SyncCacheException(StringUtils::formatString(0, "Failed command: %s, rc=%d", sql, e.code()), e.code());
    }
}

void SyncCacheBase::handleError(SqliteStatement& stmt, const std::string& message, int rc) {
    // Read before the reset, because sqlite3_errmsg() describes the latest call on the connection
    // and the reset could replace the text.
    const std::string reason = mDb ? sqlite3_errmsg(mDb) : "";
    stmt.reset();
    DlogFunc(DLOG_ERROR, "handleError: failed with rc %d (reason=%s) error %s", rc, reason.c_str(), message.c_str());
    // With statements in use the file is not recreated on the spot as in init(); the reset is
    // passed to the info object, and the caller still gets the exception thrown below.
    if (SyncCacheException::isDamagedFile(rc)) mSyncCacheInfo->handleResetCloudSync();
    throw SyncCacheException(
        StringUtils::formatString(0, "%s (rc=%d, reason=%s)", message.c_str(), rc, reason.c_str()), rc);
}

bool SyncCacheBase::validateStatements() {
    bool valid = true;
    // validate() stands to the left of &&, so every statement is checked and its mismatch logged
    // even after an earlier one failed.
    for (auto& entry : mStatements) valid = entry.second->validate() && valid;
    return valid;
}

void SyncCacheBase::interrupt() {
    std::lock_guard<std::mutex> lock(mActiveConnectionsMutex);
    // A shared handle is its owner's to interrupt.
    if (mDb && mOwnsHandle) sqlite3_interrupt(mDb);
}

void SyncCacheBase::interruptAll() {
    std::lock_guard<std::mutex> lock(mActiveConnectionsMutex);
    // Ownership is not asked here, so a handle that several objects share may be interrupted more
    // than once in a pass.
    for (SyncCacheBase* connection : mActiveConnections)
        if (connection->mDb) sqlite3_interrupt(connection->mDb);
}

void SyncCacheBase::parseVersionsBlob(const std::string& text, VersionsVector* versions) const {
    KnowledgeText::parseVersionsBlob(*mSyncCacheInfo, text, versions);
}

void SyncCacheBase::parseExceptionsBlob(const std::string& text, ExceptionsRangeMap* exceptions) const {
    KnowledgeText::parseExceptionsBlob(*mSyncCacheInfo, text, exceptions);
}

bool SyncCacheBase::checkAttrChanged(const std::string& attrA, const std::string& attrB, bool withOwnerAndAttrs) {
    FSUtils::FileInfo a, b;
    CloudUtils::toStruct(attrA, a);
    CloudUtils::toStruct(attrB, b);
    return FSUtils::FileInfo::getAttrChanged(b, a, withOwnerAndAttrs) != 0;
}

// A change of type, or one place lying inside the other, means another item, as nothing can be
// moved into itself. A row at /a compared with /a/b gives true; /a compared with /c gives false if
// the types agree.
bool SyncCacheBase::isOtherItem(const std::string& rowAttr, const std::string& rowPlace, const std::string& attr,
                                const std::string& place) {
    FSUtils::FileInfo a, b;
    CloudUtils::toStruct(rowAttr, a);
    CloudUtils::toStruct(attr, b);
    if (a.type != b.type) return true;
    return CloudUtils::isProperAncestor(place, rowPlace) || CloudUtils::isProperAncestor(rowPlace, place);
}

std::unique_ptr<FilesIterator> SyncCacheBase::createFilesIteratorFinalizeCommand(
    long long folderId, std::unique_ptr<SqliteStatement> statement, std::recursive_mutex* mutex) {
    return std::make_unique<FilesIterator>(folderId, std::move(statement), mutex, *this);
}

const std::string& SyncCacheBase::getFailedFileSyncError(int status) {
    // Other values give the empty string. The references are to static strings, so a caller may
    // keep them.
    switch (status) {
        case 2: return FILE_STATUS_OUT_OF_QUOTA_STR;
        case 3: return FILE_STATUS_REJECTED_BY_CUMULO_POLICY_STR;
        case 4: return FILE_STATUS_READ_ONLY_FOLDER_STR;
        default: return EMPTY_STRING;
    }
}

std::string SyncCacheBase::getDeviceUuid() const { return mSyncCacheInfo->getDeviceUuid(); }

void SyncCacheBase::setFilesToUploadCounter(int value) { mSyncCacheInfo->setFilesToUploadCounter(value); }

void SyncCacheBase::setFilesToDownloadCounter(int value) { mSyncCacheInfo->setFilesToDownloadCounter(value); }

void SyncCacheBase::addFileToUpdateList(long long folderId, const std::string& path) {
    mSyncCacheInfo->addFileToUpdateList(folderId, path);
}

// SQLite calls this to sort and search NOCASE texts, which come with byte lengths and without a
// terminating zero. Indexes are stored in this order, so a change to the result for any pair would
// leave existing ones wrongly sorted.
int SyncCacheBase::macNoCaseCollatingFunc(void*, int lengthA, const void* a, int lengthB, const void* b) {
    // The lengths decide when a side is empty: 0 against 3 gives -3, so empty text sorts first,
    // and two empty texts are equal.
    if (lengthA <= 0 || lengthB <= 0) return lengthA - lengthB;
    // Equal bytes are equal in every form: the common answer, found without
    // a pass over each text for its kind.
    if (lengthA == lengthB && std::memcmp(a, b, static_cast<size_t>(lengthA)) == 0) return 0;
    const auto* textA = static_cast<const unsigned char*>(a);
    const auto* textB = static_cast<const unsigned char*>(b);
    if (isAscii(textA, lengthA) && isAscii(textB, lengthB)) {
        // NFD leaves ASCII as it is.
        const int rc = strncasecmp(static_cast<const char*>(a), static_cast<const char*>(b),
                                   static_cast<size_t>(std::min(lengthA, lengthB)));
        // For "abc" and "ABCD" the first three letters agree and 3 - 4 gives -1, so the shorter
        // text sorts first.
        return rc ? rc : lengthA - lengthB;
    }
    // One non-ASCII side is enough to send both here. This order and the ASCII shortcut's must
    // agree, since an index search may use both on its way and would otherwise miss rows.
    return StringUtils::caseInsensitiveDiacriticCmp(lengthA, static_cast<const char*>(a), lengthB,
                                                    static_cast<const char*>(b));
}
