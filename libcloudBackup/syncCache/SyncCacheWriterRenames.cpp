// Renames and moves of file rows: a folder's sub-tree in two statements.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <cstring>

namespace {
using WriterLock = std::lock_guard<std::recursive_mutex>;

// Joins "docs" and "a" to "docs/a". With an empty path the name stands alone, so an entry at the
// top gets no leading slash.
std::string fullPathOf(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

// pathBelow(path, folder): what follows the folder and its "/" in path. The
// rows were chosen by a NOCASE range, so path may spell the folder in
// another Unicode form of another length: count separators, not characters.
void pathBelowFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    const unsigned char* path = sqlite3_value_text(argv[0]);
    const unsigned char* folder = sqlite3_value_text(argv[1]);
    // A SQL NULL argument arrives as a null pointer, and the answer is then NULL too.
    if (!path || !folder) {
        sqlite3_result_null(context);
        return;
    }
    // Starts at 1 for the "/" that follows the folder itself. Folder "a/b" gives 2, so in
    // "a/b/c/d" the scan passes "a/" and "b/" and leaves "c/d".
    int separators = 1;
    for (const unsigned char* c = folder; *c; ++c) separators += *c == '/';
    const char* rest = reinterpret_cast<const char*>(path);
    // Stops at the end of the text as well: a path with too few separators, such as "a/b" for
    // folder "a/b", gives an empty string.
    while (separators > 0 && *rest) {
        if (*rest++ == '/') --separators;
    }
    // rest points into SQLite's own argument buffer, which is valid just for this call, so
    // SQLITE_TRANSIENT makes SQLite take a copy.
    sqlite3_result_text(context, rest, static_cast<int>(std::strlen(rest)), SQLITE_TRANSIENT);
}
}  // namespace

// Functions belong to a connection and are not stored in the database, so this has to run on the
// writer's connection before a statement that names the function is prepared. The argument count
// of 2 is enforced by SQLite, which is why the callback ignores its count.
void SyncCacheWriter::registerPathFunction() {
    const int rc = sqlite3_create_function_v2(db(), WriterStmt::PATH_BELOW_FUNCTION, 2,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &pathBelowFunction,
                                              nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SyncCacheException("Failed to register the path function", rc);
}

// Handles the rows beneath a renamed or moved folder; the folder's own row is left to the caller's
// next step. Returns false when neither name nor path differs or when no row matched.
bool SyncCacheWriter::renameFileRecursiveIfNeeded(long long folderId, const std::string& oldName,
                                                  const std::string& newName, const std::string& oldPath,
                                                  const std::string& newPath) {
    if (oldName == newName && oldPath == newPath) return false;
    WriterLock lock(sWriterMutex);
    try {
        // renameFile and updateFilePathRecursive already hold a transaction when they call this,
        // so SyncCacheTransaction has to work nested.
        SyncCacheTransaction transaction(*this);
        // With path "docs" and a rename of "a" to "b", the prefix "docs/a" becomes "docs/b".
        const bool changed = renameFileRecursive(folderId, fullPathOf(oldPath, oldName), fullPathOf(newPath, newName));
        transaction.commit();
        return changed;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "renameFileRecursiveIfNeeded: Rename file from %s/%s to %s/%s failed with error %s",
                 oldPath.c_str(), oldName.c_str(), newPath.c_str(), newName.c_str(), e.what());
        throw;
    }
}

// Runs two statements that take the same three parameters: new path, old path and folder. The
// result is true if either of them changed a row.
bool SyncCacheWriter::renameFileRecursive(long long folderId, const std::string& origPath,
                                          const std::string& newPath) {
    // Reached when both the old path and the old name are empty. It is logged and answered like a
    // rename that matched nothing, not thrown.
    if (origPath.empty()) {
        DlogFunc(DLOG_ERROR, "renameFileRecursive error: orig_path is empty");
        return false;
    }
    DlogFunc(DLOG_DEBUG, "renameFileRecursive: renaming from: %s to: %s", origPath.c_str(), newPath.c_str());
    WriterLock lock(sWriterMutex);
    bool changed = false;
    {
        LockedQuery below(*this, sWriterMutex, WriterStmt::UpdateFilesRecursive);
        below.bind(1, newPath, "UpdateFilesRecursive stmt error: bind new_path failed");
        below.bind(2, origPath, "UpdateFilesRecursive stmt error: bind condPath failed");
        below.bind(3, folderId, "UpdateFilesRecursive stmt error: bind folder_id failed");
        changed = renameFiles(below.row());
    }
    {
        LockedQuery direct(*this, sWriterMutex, WriterStmt::UpdateFilesInFolder);
        direct.bind(1, newPath, "UpdateFilesInFolder stmt error: bind in_new_path failed");
        direct.bind(2, origPath, "UpdateFilesInFolder stmt error: bind orig_path failed");
        direct.bind(3, folderId, "UpdateFilesInFolder stmt error: bind folder_id failed");
        // The call stands left of || so that it runs in either case. Written the other way round,
        // a change made by the first statement would skip this one and leave its rows under the
        // old path.
        changed = renameFiles(direct.row()) || changed;
    }
    return changed;
}

// Expects a statement with its parameters bound; returns whether it changed rows.
bool SyncCacheWriter::renameFiles(SqliteStatement& stmt) {
    WriterLock lock(sWriterMutex);
    checked(stmt, "renameStmt stmt error: execute failed", [&] { stmt.run(); });
    // The count belongs to the latest finished statement on the connection, so it has to be read
    // before another one runs; the lock keeps other writers from getting in between. Rows changed
    // by triggers are not included.
    if (sqlite3_changes(db()) == 0) return false;
    resetStatement(stmt);
    // The throw passes the commits in the callers, so a stop during a rename does not commit half
    // of it.
    if (getSyncCacheInfo()->getShouldClose()) throw TermSyncEx("Rename canceled: Stop while renaming folder.");
    return true;
}

// Renames one entry and gives it a new version; for a directory the rows beneath are moved first,
// in the same transaction. The result is that of the commit.
bool SyncCacheWriter::renameFile(long long folderId, const std::string& newPath, const std::string& oldPath,
                                 const std::string& newName, const std::string& oldName, bool isDirectory) {
    SyncCacheTransaction transaction(*this);
    try {
        // The result is ignored on purpose: an empty folder has no rows beneath it, yet its own
        // row still has to be renamed.
        if (isDirectory) renameFileRecursiveIfNeeded(folderId, oldName, newName, oldPath, newPath);
        renameAndUpdateGVSN(folderId, newPath, newName, oldPath, oldName);
    } catch (const Exception&) {
        DlogFunc(DLOG_ERROR, "renameFile: Rename file from %s/%s to %s/%s in folder %lu failed with error",
                 oldPath.c_str(), oldName.c_str(), newPath.c_str(), newName.c_str(),
                 static_cast<unsigned long>(folderId));
        throw;
    }
    return transaction.commit();
}

// Marks the renamed row with this device and the next version number, so the rename counts as a
// new version of the entry. The statements for the sub-tree take no version parameters.
void SyncCacheWriter::renameAndUpdateGVSN(long long folderId, const std::string& newPath, const std::string& newName,
                                          const std::string& oldPath, const std::string& oldName) {
    // Held from taking the version number until it is written.
    WriterLock lock(sWriterMutex);
    const std::string device = getDeviceUuid();
    const long long version = getAndSetNextMaxVersionNumber();
    LockedQuery rename(*this, sWriterMutex, WriterStmt::RenameAndUpdateGVSN);
    rename.bind(1, newPath, ("RenameAndUpdateGVSN stmt error: bind new_path failed. path = " + newPath).c_str());
    rename.bind(2, newName, ("RenameAndUpdateGVSN stmt error: bind new_name failed. name = " + newName).c_str());
    rename.bind(3, folderId, "RenameAndUpdateGVSN stmt error: bind folder_id failed");
    rename.bind(4, oldPath, ("RenameAndUpdateGVSN stmt error: bind old_path failed. path = " + oldPath).c_str());
    rename.bind(5, oldName, ("RenameAndUpdateGVSN stmt error: bind old_name failed. name = " + oldName).c_str());
    rename.bind(6, device, "RenameAndUpdateGVSN stmt error: bind gvsn_device failed");
    rename.bind(7, version, "RenameAndUpdateGVSN stmt error: bind gvsn_version failed");
    rename.step("RenameAndUpdateGVSN stmt error: execute failed");
}

// A move that keeps the name. Unlike renameFile it passes no new version to its statements.
bool SyncCacheWriter::updateFilePathRecursive(long long folderId, const std::string& newPath,
                                              const std::string& oldPath, const std::string& name, bool isDirectory) {
    SyncCacheTransaction transaction(*this);
    try {
        // The name is given twice, so just the path can differ: "x" moved from "a" to "b" turns
        // "a/x" into "b/x" for the rows beneath.
        if (isDirectory) renameFileRecursiveIfNeeded(folderId, name, name, oldPath, newPath);
        updateFilePath(folderId, newPath, oldPath, name);
    } catch (const Exception&) {
        DlogFunc(DLOG_ERROR, "updateFilePathRecursive: Failed to update db of file %s in folder %lu after rename",
                 name.c_str(), static_cast<unsigned long>(folderId));
        throw;
    }
    return transaction.commit();
}

// Addresses the row by folder, old path and name, so it has to run while the row still carries the
// old path.
void SyncCacheWriter::updateFilePath(long long folderId, const std::string& newPath, const std::string& oldPath,
                                     const std::string& name) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFilePath);
    update.bind(1, newPath, ("UpdateFilePath stmt error: bind new_path failed. path = " + newPath).c_str());
    update.bind(2, folderId, "UpdateFilePath stmt error: bind folder_id failed");
    update.bind(3, oldPath, ("UpdateFilePath stmt error: bind old_path failed. path = " + oldPath).c_str());
    update.bind(4, name, ("UpdateFilePath stmt error: bind name failed. name = " + name).c_str());
    update.step("UpdateFilePath stmt error: execute failed");
}

// Rows beneath a directory are not touched here, and no version is passed; a caller that renames a
// folder has to update its children separately.
void SyncCacheWriter::updateFilePathAndNameNonRecursive(long long folderId, const std::string& newPath,
                                                        const std::string& newName, const std::string& oldPath,
                                                        const std::string& oldName) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFilePathAndName);
    update.bind(1, newPath, ("UpdateFilePathAndName stmt error: bind new_path failed. path = " + newPath).c_str());
    update.bind(2, newName, ("UpdateFilePathAndName stmt error: bind new_name failed. name = " + newName).c_str());
    update.bind(3, folderId, "UpdateFilePathAndName stmt error: bind folder_id failed");
    update.bind(4, oldPath, ("UpdateFilePathAndName stmt error: bind old_path failed. path = " + oldPath).c_str());
    update.bind(5, oldName, ("UpdateFilePathAndName stmt error: bind old_name failed. name = " + oldName).c_str());
    update.step("UpdateFilePathAndName stmt error: execute failed");
}
