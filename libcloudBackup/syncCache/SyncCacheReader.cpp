/*
 * Answers lookups on the sync cache by running prepared statements under the reader's recursive
 * lock. A typical method creates a LockedQuery for a statement id, binds its values from parameter
 * 1 on, steps, and copies the row's columns into the caller's objects before the query goes out of
 * scope. The column numbers used here must match the select lists registered in initStatements.
 * ReadSnapshot puts several such calls into one transaction, and the folder knowledge getters hand
 * their stored text on to parsers.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReaderStatements.h"

#include <cstring>
#include <optional>
#include <string_view>

std::unique_ptr<SyncCacheReader> SyncCacheReader::createSyncCacheReader(SyncCacheInfo* info, bool skipInitialisation) {
    return init(std::make_unique<SyncCacheReader>(info, skipInitialisation), SQLITE_OPEN_READONLY, false);
}

std::unique_ptr<SyncCacheReader> SyncCacheReader::createOnConnectionOf(SyncCacheBase& owner,
                                                                       std::recursive_mutex& lock) {
    // The owner's mutex has to be given at construction, because mReaderMutex is a reference and
    // cannot be bound to another one later. The handle is then taken from the owner, so no
    // connection is opened here.
    auto reader = std::make_unique<SyncCacheReader>(owner.getSyncCacheInfo(), false, &lock);
    reader->shareHandleOf(owner);
    return reader;
}

// The choice of mutex holds for the reader's whole life. When a lock is passed in, mOwnMutex stays
// unused, and the given mutex must outlive the reader.
SyncCacheReader::SyncCacheReader(SyncCacheInfo* info, bool skipInitialisation, std::recursive_mutex* lock)
    : SyncCacheBase(info, skipInitialisation), mReaderMutex(lock ? *lock : mOwnMutex) {}

SyncCacheReader::ReadSnapshot::ReadSnapshot(SyncCacheReader& reader) : mReader(reader), mLock(reader.mReaderMutex) {
    // Autocommit is off when a transaction is already open on this connection, by an outer
    // snapshot or by the owner. SQLite does not nest transactions, so this one starts none, and
    // mBegun stays false to leave the ending to whoever began it. The lock is already held here,
    // so no other thread using it can change that state between the test and the begin.
    if (sqlite3_get_autocommit(reader.db()) == 0) return;
    SqliteStatement& begin = reader.getStmtFromMap(ReaderStmt::BeginRead);
    begin.reset();
    reader.checked(begin, "ReadSnapshot: begin failed", [&] { begin.run(); });
    // Set only after the begin succeeded. If it throws, this destructor does not run, but mLock is
    // a completed member and is released.
    mBegun = true;
}

// Exceptions are caught and logged because one that left a destructor would end the program. mLock
// is a member and is released after this body, so the transaction is over before another thread
// can get the lock and read.
SyncCacheReader::ReadSnapshot::~ReadSnapshot() {
    if (!mBegun) return;
    try {
        SqliteStatement& end = mReader.getStmtFromMap(ReaderStmt::EndRead);
        end.reset();
        end.run();
        return;
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "ReadSnapshot: commit failed: %s", e.what());
    }
    // Left open, the transaction would keep every later read on this state.
    try {
        SqliteStatement::execute(mReader.db(), "ROLLBACK;");
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "ReadSnapshot: rollback failed: %s", e.what());
    }
}

SyncCacheReader::~SyncCacheReader() {
    interrupt();
    termStatementsImpl();
}

void SyncCacheReader::initStatements() {
    SyncCacheBase::initStatements();
    // The statements are table driven: a new one needs an id and a definition in ReaderStmt, and
    // is then found by that id. The base class registers its own first.
    for (const ReaderStmt::Definition& definition : ReaderStmt::definitions())
        registerStmt(definition.id, std::make_unique<QueryStmt>(db(), definition.name, definition.sql,
                                                                definition.plan, definition.binder));
}

namespace {
// The inode column and the file system's id after it.
FileUniqueId readUniqueId(const SqliteStatement& row, int inodeColumn) {
    // The id is binary and may contain zero bytes, so its length comes from the blob and not from
    // a terminator.
    const std::string fsId = row.columnBlob(inodeColumn + 1);
    return FileUniqueId(row.columnInt64(inodeColumn), reinterpret_cast<const unsigned char*>(fsId.data()),
                        static_cast<int>(fsId.size()));
}
}  // namespace

// Attributes, deleted flag and time at columns 4-6 (parsed unless deleted),
// then inode, fs_id and sync status from inodeColumn on.
void SyncCacheReader::readStateColumns(const SqliteStatement& row, int inodeColumn, CloudFile& file) {
    file.mAttributes = row.columnText(4);
    file.mDeleted = row.columnText(5) == "true";
    file.mModifiedDate = row.columnInt64(6);
    // The type is reset first because the caller may pass in a used CloudFile. For a deleted row
    // the attributes are not parsed, and without this line the type of the previous file would
    // remain. The deleted flag must be read before that decision.
    file.mFileInfo.type = FSUtils::NO_INFO;
    if (!file.mDeleted) CloudUtils::toStruct(file.mAttributes, file.mFileInfo);
    file.mUniqueId = readUniqueId(row, inodeColumn);
    file.mSyncStatus = static_cast<eFileSyncStatus>(row.columnInt(inodeColumn + 2));
}

// Expects the name at column 7 and the path at 11, around the block that readStateColumns reads:
// attributes, flag and time at 4 to 6, then inode, fs_id and status at 8 to 10. Statements that
// use it may add columns only from 12 on, as the paging ones do with the row id.
void SyncCacheReader::setLocalFile(const SqliteStatement& row, CloudFile& file) {
    file.mGvsn = FileGuid::readColumns(row, 0);
    file.mGuid = FileGuid::readColumns(row, 2);
    readStateColumns(row, 8, file);
    file.mName = row.columnText(7);
    file.mPath = row.columnText(11);
}

std::string SyncCacheReader::readBlobFromDb(const SqliteStatement& row, int column) {
    std::string bytes = row.columnBlob(column);
    // A stored value of the five bytes a, b, NUL, c, d comes back as ab. A value without a NUL is
    // returned whole.
    const size_t end = bytes.find('\0');
    if (end != std::string::npos) bytes.resize(end);
    return bytes;
}

bool SyncCacheReader::getLocalFile(long long folderId, const FileGuid& guid, CloudFile& file) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetFileByGuid);
    query.bind(1, folderId, "mGetFile stmt error: bind folder_id failed");
    query.bind(2, guid.device, "mGetFile stmt error: bind guid_device failed");
    query.bind(3, guid.version, "mGetFile stmt error: bind guid_version failed");
    if (!query.step("mGetFile stmt error: execute failed")) return false;
    const SqliteStatement& row = query.row();
    // This statement returns no GUID, since the caller supplied it, and has path and name at
    // columns 2 and 3. The inode therefore starts at column 7, not at 8 as in the layout of
    // setLocalFile. When no row is found, the method has returned before it touches file.
    file.mGuid.device = guid.device;
    file.mGuid.version = guid.version;
    file.mGvsn = FileGuid::readColumns(row, 0);
    file.mPath = row.columnText(2);
    file.mName = row.columnText(3);
    readStateColumns(row, 7, file);
    return true;
}

bool SyncCacheReader::getLocalFile(long long folderId, const std::string& path, const std::string& name,
                                   CloudFile& file) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetFileByPath);
    query.bind(1, folderId, "mGetFileUsingPath stmt error: bind folderID failed");
    query.bind(2, path, "mGetFileUsingPath stmt error: bind path failed");
    query.bind(3, name, "mGetFileUsingPath stmt error: bind name failed");
    if (!query.step("mGetFileUsingPath stmt error: execute failed")) return false;
    setLocalFile(query.row(), file);
    return true;
}

bool SyncCacheReader::getLocalFile(long long folderId, const FileUniqueId& id, CloudFile& file) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetFileByInode);
    query.bind(1, folderId, "mGetFileUsingInode stmt error: bind folderID failed");
    query.bind(2, id.inode, "mGetFileUsingInode stmt error: bind inode failed");
    query.bindFsId(3, id, "mGetFileUsingInode stmt error: bind fs_id failed");
    if (!query.step("mGetFileUsingInode stmt error: execute failed")) return false;
    setLocalFile(query.row(), file);
    return true;
}

bool SyncCacheReader::getFileUsingInode(long long folderId, const FileUniqueId& id, CloudFile& file) {
    return getLocalFile(folderId, id, file);
}

bool SyncCacheReader::getFileUsingInode(long long folderId, const FileUniqueId& id) {
    // The full row is read and its attributes parsed just to learn whether it exists, so this
    // costs as much as the form that returns the file.
    CloudFile scratch;
    return getLocalFile(folderId, id, scratch);
}

bool SyncCacheReader::isFileExists(long long folderId, const FileUniqueId& id) {
    return getFileUsingInode(folderId, id);
}

bool SyncCacheReader::isFileExists(long long folderId, const std::string& path, const std::string& name,
                                   const FileUniqueId& id) {
    // True for a match by either key: a file whose identity is not in the cache still counts as
    // existing when a live row has its path and name.
    FileAttr found;
    return getFileAttr(folderId, id, FileFullName{name, path}, found);
}

FileUniqueId SyncCacheReader::getInodeUsingFile(long long folderId, const std::string& path, const std::string& name) {
    // A missing row and a stored zero identity look the same to the caller.
    FileUniqueId id(FileUniqueId::ZERO_UNIQUE_ID);
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetInodeByPath);
    query.bind(1, folderId, "mGetInodeUsingFile stmt error: bind folderID failed");
    query.bind(2, path, "mGetInodeUsingFile stmt error: bind path failed");
    query.bind(3, name, "mGetInodeUsingFile stmt error: bind name failed");
    if (query.step("mGetInodeUsingFile stmt error: execute failed")) {
        const std::string fsId = query.row().columnBlob(1);
        id = FileUniqueId(query.row().columnInt64(0), reinterpret_cast<const unsigned char*>(fsId.data()),
                          static_cast<int>(fsId.size()));
    }
    return id;
}

bool SyncCacheReader::getFileAttr(long long folderId, const FileUniqueId& id, const FileFullName& fullName,
                                  FileAttr& found) {
    // Held over both lookups so that no other thread's call on this reader runs between them. The
    // lookups lock the same mutex again, which works because it is recursive. The second one runs
    // only if the first finds nothing, and the local file keeps found untouched when both fail.
    std::lock_guard<std::recursive_mutex> lock(mReaderMutex);
    CloudFile file;
    if (!getLocalFile(folderId, id, file) && !getLocalFile(folderId, fullName.path, fullName.name, file)) return false;
    found = FileAttr{file.mGuid, file.mPath, file.mName, file.mAttributes, file.mDeleted ? "true" : "false",
                     file.mUniqueId};
    return true;
}

namespace {
bool readStatus(LockedQuery& query, const char* failure, eFileSyncStatus& status) {
    if (!query.step(failure)) return false;
    status = static_cast<eFileSyncStatus>(query.row().columnInt(0));
    return true;
}
}  // namespace

bool SyncCacheReader::getFileSyncedValueByName(long long folderId, const std::string& path, const std::string& name,
                                               int& value) {
    // The start value is never handed out: value is written only after a row was found.
    eFileSyncStatus status = FILE_SYNC_PENDING;
    if (!getFileSyncedValueByName(folderId, path, name, status)) return false;
    value = status;
    return true;
}

bool SyncCacheReader::getFileSyncedValueByName(long long folderId, const std::string& path, const std::string& name,
                                               eFileSyncStatus& status) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetSyncedByPath);
    query.bind(1, folderId, "mGetFileSynced stmt error: bind folderID failed");
    query.bind(2, path, "mGetFileSynced stmt error: bind path failed");
    query.bind(3, name, "mGetFileSynced stmt error: bind name failed");
    return readStatus(query, "mGetFileSynced stmt error: execute failed", status);
}

bool SyncCacheReader::getFileSyncedValueByGuid(long long folderId, const FileGuid& guid, eFileSyncStatus& status) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetSyncedByGuid);
    query.bind(1, folderId, "mGetFileSyncedByGuid stmt error: bind folderID failed");
    query.bind(2, guid.device, "mGetFileSyncedByGuid stmt error: bind guidDevice failed");
    query.bind(3, guid.version, "mGetFileSyncedByGuid stmt error: bind guidVersion failed");
    return readStatus(query, "mGetFileSyncedByGuid stmt error: execute failed", status);
}

bool SyncCacheReader::getFileSyncedValueByGvsn(long long folderId, const FileVersion& gvsn, eFileSyncStatus& status) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetSyncedByGvsn);
    query.bind(1, folderId, "getFileSyncedValueByGvsn stmt error: bind folderID failed");
    query.bind(2, gvsn.device, "getFileSyncedValueByGvsn stmt error: bind gvsnDevice failed");
    query.bind(3, gvsn.version, "getFileSyncedValueByGvsn stmt error: bind gvsnVersion failed");
    return readStatus(query, "getFileSyncedValueByGvsn stmt error: execute failed", status);
}

// Walks the rows that match the item and returns at the first one that decides. With scanVersion
// 40, a row of this device at version 41 gives 1, while one at 40 or lower decides nothing and the
// walk goes on. A row of another device only triggers the attribute check, which compares the item
// as it is now with file.mAttributes; the row's own attributes are not read. The closing flag is
// tested before each step, so a long walk ends early with 0.
int SyncCacheReader::isFilesTableMoreUpdated(long long folderId, const CloudFile& file, long long scanVersion,
                                             const std::function<std::string()>& attrNow,
                                             bool withOwnerAndAttrs) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::CheckForNewerGvsn);
    query.bind(1, folderId, "checkForNewerGvsn stmt error: bind folder_id failed");
    query.bind(2, file.mUniqueId.inode, "checkForNewerGvsn stmt error: bind inode failed");
    query.bindFsId(3, file.mUniqueId, "checkForNewerGvsn stmt error: bind fs_id failed");
    query.bind(4, file.mPath, ("checkForNewerGvsn stmt error: bind path failed. path = " + file.mPath).c_str());
    query.bind(5, file.mName, ("checkForNewerGvsn stmt error: bind name failed. name = " + file.mName).c_str());
    const std::string deviceUuid = getDeviceUuid();
    std::optional<std::string> attr;
    while (!getSyncCacheInfo()->getShouldClose()) {
        if (!query.step("checkForNewerGvsn error: execute failed")) return 0;
        const SqliteStatement& row = query.row();
        if (row.columnText(0) == deviceUuid) {
            if (row.columnInt64(1) > scanVersion) return 1;
        } else {
            // Reading the item again is put off until a row needs it and is then kept for later
            // rows. attrNow runs while the reader's lock is held, so a slow one holds up other
            // threads that use this reader.
            if (!attr) attr = attrNow();
            if (checkAttrChanged(*attr, file.mAttributes, withOwnerAndAttrs)) return 2;
        }
    }
    return 0;
}

bool SyncCacheReader::getNextFileUsingPathAndName(long long folderId, const std::string& path, const std::string& name,
                                                  CloudFile& file, long long& rowId) {
    return getNextFileUsingPathAndNameBase(ReaderStmt::GetNextFileUsingPathAndName, "GetNextFileUsingPathAndName",
                                           folderId, path, name, file, rowId);
}

bool SyncCacheReader::getNextFileUsingPathAndNameNoCaching(long long folderId, const std::string& path,
                                                           const std::string& name, CloudFile& file, long long& rowId) {
    return getNextFileUsingPathAndNameBase(ReaderStmt::GetNextFileUsingPathAndNameNoCaching,
                                           "GetNextFileUsingPathAndNameNoCaching", folderId, path, name, file, rowId);
}

bool SyncCacheReader::getNextFileUsingPathAndNameBase(int statementId, const char* label, long long folderId,
                                                      const std::string& path, const std::string& name,
                                                      CloudFile& file, long long& rowId) {
    LockedQuery query(*this, mReaderMutex, statementId);
    // Builds the failure texts from label, so both public forms share this code. The texts are
    // formatted before each call, whether or not it fails, and the temporary string lasts until
    // that call returns.
    const auto message = [label](const char* what) {
        return StringUtils::formatString(0, "%s stmt error: %s", label, what);
    };
    query.bind(1, folderId, message("bind folderID failed").c_str());
    query.bind(2, path, message("bind path failed").c_str());
    query.bind(3, name, message("bind name failed").c_str());
    query.bind(4, rowId, message("bind rowid failed").c_str());
    if (!query.step(message("execute failed").c_str())) return false;
    setLocalFile(query.row(), file);
    // To go on, the caller passes back both the returned name and this id. With children A (row id
    // 5) and a (row id 9), a call with A and 5 finds a, which a search by name alone could not
    // tell from A. At the end rowId keeps its last value.
    rowId = query.row().columnInt64(12);
    return true;
}

void SyncCacheReader::getNextFilesUsingPathAndName(long long folderId, const std::string& path,
                                                   const std::string& name, long long rowId,
                                                   bool skipWithoutLocalCopy, std::deque<ChildRow>& page,
                                                   const NameOnly& nameOnly) {
    page.clear();
    LockedQuery query(*this, mReaderMutex,
                      skipWithoutLocalCopy ? ReaderStmt::GetNextFilesUsingPathAndName
                                           : ReaderStmt::GetNextFilesUsingPathAndNameNoCaching);
    query.bind(1, folderId, "GetNextFilesUsingPathAndName stmt error: bind folderID failed");
    query.bind(2, path, "GetNextFilesUsingPathAndName stmt error: bind path failed");
    query.bind(3, name, "GetNextFilesUsingPathAndName stmt error: bind name failed");
    query.bind(4, rowId, "GetNextFilesUsingPathAndName stmt error: bind rowid failed");
    // Runs until the statement has no more rows, so the page size is set by the statement. The
    // caller continues with the name and row id of the last child.
    while (query.step("GetNextFilesUsingPathAndName stmt error: execute failed")) {
        const SqliteStatement& row = query.row();
        page.emplace_back();
        ChildRow& child = page.back();
        child.rowId = row.columnInt64(12);
        CloudFile& file = child.file;
        file.mName = row.columnText(7);
        // The name is read first because nameOnly decides on it. The callback is asked only for
        // rows with a local copy; a row with inode 0 is filled completely even if its name would
        // be accepted. It is called under the reader's lock.
        if (row.columnInt64(8) == 0 || !nameOnly || !nameOnly(file.mName)) {
            setLocalFile(row, file);
            continue;
        }
        // From here only path, identity and type are added to the name. GUID, version, status and
        // date keep the defaults of a new CloudFile, so callers must look at whole before they use
        // them.
        child.whole = false;
        file.mPath = row.columnText(11);
        file.mUniqueId = readUniqueId(row, 8);
        file.mFileInfo.type = CloudUtils::typeOf(row.columnText(4));
    }
}

namespace {
// Assigning to a string that already exists can reuse its buffer, and only an empty optional needs
// a new string. An absent value resets the optional, so nothing of an earlier row shows through.
void assignIf(std::optional<std::string>& to, bool present, std::string_view value) {
    if (!present)
        to.reset();
    else if (to)
        to->assign(value);
    else
        to.emplace(value);
}
}  // namespace

void SyncCacheReader::getPlaceRows(long long folderId, const std::string& path, std::vector<PlaceRow>& rows) {
    // Every directory a scan lists reads its rows: those of the last one are
    // written over in place, where fresh strings cost allocations per row.
    size_t count = 0;
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetPlaceRows);
    query.bind(1, folderId, "GetPlaceRows stmt error: bind folderID failed");
    query.bind(2, path, "GetPlaceRows stmt error: bind path failed");
    while (query.step("GetPlaceRows stmt error: execute failed")) {
        const SqliteStatement& row = query.row();
        if (count == rows.size()) rows.emplace_back();
        // The element may still hold a row of the previous directory, so all its fields must be
        // written, and a field added to PlaceRow needs a line here too. Columns 2, 4 and 6 say
        // whether the value in the column after them is usable. The text and blob views point into
        // the current row and are copied before the next step makes them invalid.
        PlaceRow& place = rows[count++];
        place.path.assign(row.columnTextView(0));
        place.name.assign(row.columnTextView(1));
        assignIf(place.md5, row.columnInt(2) != 0, row.columnTextView(3));
        place.inode = row.columnInt(4) ? std::optional<long long>(row.columnInt64(5)) : std::nullopt;
        assignIf(place.fsId, row.columnInt(6) != 0, row.columnBlobView(7));
        place.live = row.columnInt(8) != 0;
        place.type = place.live ? CloudUtils::typeOf(row.columnTextView(9)) : FSUtils::NO_INFO;
    }
    // Drops what is left of a longer earlier list: after ten rows, a directory with three
    // overwrites the first three and cuts the other seven. If a step throws, this line is not
    // reached and rows mixes new and old entries, so its content must not be used then.
    rows.resize(count);
}

namespace {
// A folder without a row gives an empty string, which the parsers receive like stored text. The
// query ends with this function, so its hold on the lock is released before the caller parses the
// result.
std::string readKnowledgeText(SyncCacheReader& reader, int statementId, long long folderId, const char* bindFailure,
                              const char* stepFailure) {
    LockedQuery query(reader, reader.getLock(), statementId);
    query.bind(1, folderId, bindFailure);
    return query.step(stepFailure) ? SyncCacheReader::readBlobFromDb(query.row(), 0) : std::string();
}
}  // namespace

// This and the three getters below run one query each. A caller that needs versions and exceptions
// of the same committed state must make the calls within one ReadSnapshot.
void SyncCacheReader::getVersionsVector(long long folderId, VersionsVector& versions) {
    parseVersionsBlob(readKnowledgeText(*this, ReaderStmt::GetVersionsVector, folderId,
                                        "getVersionsVector error: bind folder_id failed",
                                        "getVersionsVector error: execute failed"),
                      &versions);
}

void SyncCacheReader::getExceptionsVector(long long folderId, ExceptionsRangeMap& exceptions) {
    parseExceptionsBlob(readKnowledgeText(*this, ReaderStmt::GetExceptionsVector, folderId,
                                          "getExceptionsVector error: bind folder_id failed",
                                          "getExceptionsVector error: execute failed"),
                        &exceptions);
}

void SyncCacheReader::getPortalVersionsVector(long long folderId, VersionsVector& versions) {
    parseVersionsBlob(readKnowledgeText(*this, ReaderStmt::GetPortalVersionsVector, folderId,
                                        "getPortalVersionsVector error: bind folder_id failed",
                                        "getPortalVersionsVector error: execute failed"),
                      &versions);
}

void SyncCacheReader::getPortalExceptionsVector(long long folderId, ExceptionsRangeMap& exceptions) {
    parseExceptionsBlob(readKnowledgeText(*this, ReaderStmt::GetPortalExceptionsVector, folderId,
                                          "getPortalExceptionsVector error: bind folder_id failed",
                                          "getPortalExceptionsVector error: execute failed"),
                        &exceptions);
}

long long SyncCacheReader::getLastUsnJournal(long long folderId) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetLastUsnJournal);
    query.bind(1, folderId, "getLastUsnJournal error: bind folder_id failed");
    // A stored 0 cannot be told from a missing row.
    return query.step("getLastUsnJournal error: execute failed") ? query.row().columnInt64(0) : 0;
}
