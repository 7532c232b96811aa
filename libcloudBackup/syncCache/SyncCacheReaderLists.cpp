/*
 * Builds the file listings that the sync cache gives out, reading them under mReaderMutex. Most
 * methods bind their arguments to a numbered statement through LockedQuery and then call handOver,
 * which returns an iterator for the caller to step through later. The two methods that return a
 * DataSet read their rows before returning, by way of getFilesFromDB. getFileSyncedList prepares
 * its own SQL and handles the lock by hand. The iterators' nextImpl methods copy the current row
 * into mFile by column index, so the order of columns in a statement and the indexes used here
 * must change together.
 */
#include "common/StringUtils.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheReaderStatements.h"

// The constructor passes the statement, mutex and connection straight to the base; nextImpl
// reaches the rows again through step() and statement().
SyncCacheReader::DuplicateFilesIterator::DuplicateFilesIterator(long long folderId, SqliteStatement& statement,
                                                                std::recursive_mutex* mutex,
                                                                SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "DuplicateFilesIterator") {}

// Moves to the next row and copies its path and name into mFile. When step() reports no further
// row it returns false before these fields are written, so the result has to be checked before
// mFile is used.
bool SyncCacheReader::DuplicateFilesIterator::nextImpl() {
    if (!step()) return false;
    mFile->mPath = statement().columnText(0);
    mFile->mName = statement().columnText(1);
    return true;
}

SyncCacheReader::DeletedExcludeFilesIterator::DeletedExcludeFilesIterator(long long folderId,
                                                                          SqliteStatement& statement,
                                                                          std::recursive_mutex* mutex,
                                                                          SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "DeletedExcludeFilesIterator") {}

// Works like the duplicate iterator but fills only the two identifiers, so path and name are not
// set from the row here.
bool SyncCacheReader::DeletedExcludeFilesIterator::nextImpl() {
    if (!step()) return false;
    const SqliteStatement& row = statement();
    // A FileGuid is read from two neighbouring columns, device and then version. The first one
    // covers columns 0 and 1, which is why the second starts at 2.
    mFile->mGuid = FileGuid::readColumns(row, 0);
    mFile->mGvsn = FileGuid::readColumns(row, 2);
    return true;
}

std::unique_ptr<FilesIterator> SyncCacheReader::getFailedFilesList(long long folderId) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetSyncFailedFiles);
    // SQLite numbers bind parameters from 1, while result columns are numbered from 0.
    query.bind(1, folderId, "mGetSyncFailedFiles stmt error: bind folderID failed");
    return query.handOver<FilesIterator>(folderId);
}

std::unique_ptr<FilesIterator> SyncCacheReader::getReadOnlyFailedFilesList(long long folderId) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetReadOnlyFailedFiles);
    query.bind(1, folderId, "mGetReadOnlyFailedFiles stmt error: bind folderID failed");
    return query.handOver<FilesIterator>(folderId);
}

// Lists the rows of one folder and path whose deleted column holds the text 'false'. Unlike its
// neighbours it has no ReaderStmt entry: the statement is created for this call and its ownership
// moves on with the iterator.
std::unique_ptr<FilesIterator> SyncCacheReader::getFileSyncedList(long long folderId, const std::string& path) {
    // The lock is taken by hand rather than by a scoped guard because on success it must not be
    // released at the end of this function. Both catch blocks therefore have to unlock before they
    // throw, or the mutex would stay locked after a failure.
    mReaderMutex.lock();
    std::unique_ptr<SqliteStatement> query;
    try {
        query = prepareFolderQuery("SELECT guid_device,guid_version,gvsn_device,gvsn_version,path,name,attr,deleted,"
                                   "modified_date,synced FROM files WHERE folder_id=?1 and path = ?2 and "
                                   "deleted='false';",
                                   "Failed to create getFileSyncedList command");
        // The parameters follow the SQL above: ?1 is the folder and ?2 the path. Being bound, a
        // path with quotes in it needs no escaping.
        query->bind(1, folderId).bind(2, path);
    } catch (const SqliteException& e) {
        // SQLite errors from this block are turned into SyncCacheException with the code kept;
        // other exceptions go through the second handler unchanged.
        mReaderMutex.unlock();
        throw SyncCacheException("getFileSyncedList stmt error: bind failed", e.code());
    } catch (...) {
        mReaderMutex.unlock();
        throw;
    }
    // Nothing is unlocked on this path. The mutex is passed along with the statement, since the
    // rows are still to be read after this function returns.
    return createFilesIteratorFinalizeCommand(folderId, std::move(query), &mReaderMutex);
}

std::unique_ptr<SyncCacheReader::DuplicateFilesIterator> SyncCacheReader::getDuplicateFilesList(long long folderId) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetAllDuplicateFiles);
    query.bind(1, folderId, "mGetAllDuplicateFiles stmt error: bind folder_id failed");
    return query.handOver<DuplicateFilesIterator>(folderId);
}

std::unique_ptr<FilesIterator> SyncCacheReader::getAllFilesUsingPathAndName(long long folderId,
                                                                            const std::string& path,
                                                                            const std::string& name) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetAllFilesByPathAndName);
    query.bind(1, folderId, "mGetAllFilesUsingPathAndName stmt error: bind folderID failed");
    query.bind(2, path, "mGetAllFilesUsingPathAndName stmt error: bind path failed");
    query.bind(3, name, "mGetAllFilesUsingPathAndName stmt error: bind name failed");
    return query.handOver<FilesIterator>(folderId);
}

namespace {
// A LIKE pattern that matches text itself, with "\" as the escape.
std::string likeLiteral(const std::string& text) {
    // Each special character gets a backslash in front, so "a_b%" becomes "a\_b\%". The backslash
    // itself must be included, or one already in the text would escape the character after it.
    // SQLite's LIKE has no default escape character, so the statement that takes the pattern has
    // to declare the backslash with ESCAPE.
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') escaped += '\\';
        escaped += c;
    }
    return escaped;
}
}  // namespace

// Looks up entries by the full path, by parent and name, and by a pattern for names carrying the
// deleted prefix. With "/" as separator, "docs/a_1.txt" gives the parent "docs", the name
// "a_1.txt" and the pattern ".zovra.deleted.a\_1.txt.%".
std::unique_ptr<SyncCacheReader::DeletedExcludeFilesIterator> SyncCacheReader::getDeletedExcludeFilesList(
    long long folderId, const std::string& path) {
    std::vector<std::string> parts;
    StringUtils::tokenize(path, parts, CLOUD_DIR_SEP);
    std::string parent;
    std::string name = path;
    // If the path yields no parts, name stays equal to path and parent stays empty. The check is
    // needed because back() and end() - 1 are undefined on an empty vector.
    if (!parts.empty()) {
        name = parts.back();
        parent = StringUtils::untokenize(parts.begin(), parts.end() - 1, CLOUD_DIR_SEP);
    }
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetExcludeFilesByPath);
    query.bind(1, folderId, "mGetExcludeFiles stmt error: bind folderID failed");
    query.bind(2, path, "mGetExcludeFiles stmt error: bind path failed");
    query.bind(3, parent, "mGetExcludeFiles stmt error: bind path failed");
    query.bind(4, name, "mGetExcludeFiles stmt error: bind name failed");
    // Only the name is escaped; the final % must stay a wildcard. The pattern for "a_1.txt" thus
    // matches ".zovra.deleted.a_1.txt.7" but not ".zovra.deleted.aX1.txt.7". Parameter 4 receives
    // the same name unescaped.
    query.bind(5, ".zovra.deleted." + likeLiteral(name) + ".%", "mGetExcludeFiles stmt error: bind condPath failed");
    return query.handOver<DeletedExcludeFilesIterator>(folderId);
}

std::unique_ptr<NotDownloadedFilesIterator> SyncCacheReader::getFilesZeroInodeInPath(long long folderId,
                                                                                     const std::string& path,
                                                                                     const std::string& name) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetFilesZeroInodeInPath);
    query.bind(1, folderId, "GetFilesZeroInodeInPath stmt error: bind folderID failed");
    query.bind(2, path, "GetFilesZeroInodeInPath stmt error: bind path failed");
    query.bind(3, name, "GetFilesZeroInodeInPath stmt error: bind name failed");
    return query.handOver<NotDownloadedFilesIterator>(folderId);
}

std::unique_ptr<FilesIterator> SyncCacheReader::getAllFilesWithoutFsId(long long folderId) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetFilesWithEmptyFsId);
    query.bind(1, folderId, "GetFilesWithEmptyFsId stmt error: bind folderID failed");
    return query.handOver<FilesIterator>(folderId);
}

std::unique_ptr<FilesIterator> SyncCacheReader::getChangedFilesForUpload(long long folderId,
                                                                         const std::string& gvsnDevice,
                                                                         long long gvsnVersion, int limit) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetChangedFilesForUpload);
    query.bind(1, folderId, "GetChangedFilesForUpload stmt error: bind folderID failed");
    query.bind(2, gvsnDevice, "GetChangedFilesForUpload stmt error: bind gvsnDevice failed");
    query.bind(3, gvsnVersion, "GetChangedFilesForUpload stmt error: bind gvsnVersion failed");
    // The cast passes limit as a long long, like the other integers bound here.
    query.bind(4, static_cast<long long>(limit), "GetChangedFilesForUpload stmt error: bind limit failed");
    return query.handOver<FilesIterator>(folderId);
}

std::unique_ptr<FilesIterator> SyncCacheReader::getExceptionsForUpload(long long folderId,
                                                                       const std::string& gvsnDevice, long long first,
                                                                       long long last) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetExceptionsForUpload);
    query.bind(1, folderId, "GetExceptionsForUpload stmt error: bind folderID failed");
    query.bind(2, gvsnDevice, "GetExceptionsForUpload stmt error: bind gvsnDevice failed");
    // Parameters 3 and 4 are the start and end of a version range, so swapping first and last
    // would change which rows qualify.
    query.bind(3, first, "GetExceptionsForUpload stmt error: bind gvsnVersionStart failed");
    query.bind(4, last, "GetExceptionsForUpload stmt error: bind gvsnVersionEnd failed");
    return query.handOver<FilesIterator>(folderId);
}

std::unique_ptr<FilesInUploadIterator> SyncCacheReader::getNotSyncedFilesList() {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetNotSyncedFiles);
    // No folder is bound to this statement, so -1 is passed where the other methods give the
    // iterator their folder id.
    return query.handOver<FilesInUploadIterator>(-1);
}

DataSet SyncCacheReader::getAllFilesInFolder(long long folderId) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetAllFilesInFolder);
    query.bind(1, folderId, "mGetAllFilesInFolder stmt error: bind folder_id failed");
    // The rows are read while query is still in scope, so the caller receives a finished list and
    // no open statement.
    return getFilesFromDB(query.row());
}

DataSet SyncCacheReader::getNonRecursiveFilesByPath(long long folderId, const std::string& path) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetNonRecursiveFilesByPath);
    query.bind(1, folderId, "getNonRecursiveFilesByPath stmt error: bind folder_id failed");
    query.bind(2, path, "getNonRecursiveFilesByPath error: bind path failed");
    return getFilesFromDB(query.row());
}

// Turns the remaining rows of an already bound statement into a list of objects. Both callers rely
// on the same layout of twelve columns, 0 to 11, so a change to one SELECT has to be made in the
// other and here. No matching rows gives an empty list.
DataSet SyncCacheReader::getFilesFromDB(SqliteStatement& statement) {
    DataSet list(DataSet::LIST);
    // The close flag is tested before each step, so a shutdown ends a long read between two rows;
    // the list then holds the rows read up to that point.
    while (!getSyncCacheInfo()->getShouldClose()) {
        if (!checked(statement, "getFilesFromDB error: execute failed", [&] { return statement.step(); })) break;
        DataSet file(DataSet::OBJ);
        file.setAttribute("folderId", DataSet(statement.columnInt64(0)));
        file.setAttribute("guidDevice", DataSet(statement.columnText(1).c_str()));
        file.setAttribute("guidVersion", DataSet(statement.columnInt64(2)));
        file.setAttribute("gvsnDevice", DataSet(statement.columnText(3).c_str()));
        file.setAttribute("gvsnVersion", DataSet(statement.columnInt64(4)));
        file.setAttribute("inode", DataSet(statement.columnInt64(5)));
        file.setAttribute("path", DataSet(statement.columnText(6).c_str()));
        file.setAttribute("name", DataSet(statement.columnText(7).c_str()));
        file.setAttribute("attr", DataSet(statement.columnText(8).c_str()));
        // The deleted column holds text, so it is compared with "true" and stored as 1 or 0. Any
        // other text gives 0.
        file.setAttribute("deleted", DataSet(statement.columnText(9) == "true" ? 1 : 0));
        file.setAttribute("modifiedDate", DataSet(statement.columnInt64(10)));
        file.setAttribute("synced", DataSet(statement.columnInt64(11)));
        list.add(file);
    }
    return list;
}
