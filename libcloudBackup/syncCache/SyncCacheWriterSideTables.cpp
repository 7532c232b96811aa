// Excluded files, populate paths and pinned folders.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <algorithm>
#include <vector>

// Records the GUID, the version and the location of an excluded file in the excludeFiles table.
// The statement is INSERT OR REPLACE, so a row that clashes on a unique key is replaced instead of
// making the step fail. The bind numbers follow the ?1 to ?7 of the InsertExcludeFilesDB text, so
// the two must change together.
void SyncCacheWriter::insertToExcludeFilesTable(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                                                const std::string& path, const std::string& name) {
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Insert to excludeFiles table: file %s with GUID %s-%lld , GVSN %s-%lld", name.c_str(),
                 guid.device.c_str(), guid.version, gvsn.device.c_str(), gvsn.version);
    LockedQuery insert(*this, sWriterMutex, WriterStmt::InsertExcludeFilesDB);
    insert.bind(1, folderId, "insertToExcludeFilesTable stmt error: bind folder_id failed");
    insert.bind(2, guid.device, "insertToExcludeFilesTable stmt error: bind guid_device failed");
    insert.bind(3, guid.version, "insertToExcludeFilesTable stmt error: bind guid_version failed");
    insert.bind(4, gvsn.device, "insertToExcludeFilesTable stmt error: bind gvsn_device failed");
    insert.bind(5, gvsn.version, "insertToExcludeFilesTable stmt error: bind gvsn_version failed");
    insert.bind(6, path, ("insertToExcludeFilesTable stmt error: bind path failed. path = " + path).c_str());
    insert.bind(7, name, ("insertToExcludeFilesTable stmt error: bind name failed. name = " + name).c_str());
    insert.step("insertToExcludeFilesTable stmt error: execute failed");
}

// Undoes insertToExcludeFilesTable for one file. The row is found by folder and GUID alone, so the
// caller needs neither the path nor the GVSN under which it was stored.
void SyncCacheWriter::deleteFileFromExcludeTable(long long folderId, const FileGuid& guid) {
    LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteFromExcludeFiles);
    remove.bind(1, folderId, "DeleteFromExcludeFiles stmt error: bind folderID failed");
    remove.bind(2, guid.device, "DeleteFromExcludeFiles stmt error: bind guid_device failed");
    remove.bind(3, guid.version, "DeleteFromExcludeFiles stmt error: bind guid_version failed");
    remove.step("DeleteFromExcludeFiles stmt error: execute failed");
}

// The step is checked: a removal that failed silently would leave rows of an
// excluded item that the engine then syncs.
void SyncCacheWriter::deleteExcludeFile(long long folderId, const std::string& path, const std::string& name) {
    // Despite its name, this statement deletes from the files table, not from excludeFiles: it
    // drops the synced item's row and leaves the exclusion record alone.
    LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteExcludeFile);
    remove.bind(1, folderId, "DeleteExcludeFile stmt error: bind folder_id failed");
    remove.bind(2, path, "DeleteExcludeFile stmt error: bind path failed");
    remove.bind(3, name, "DeleteExcludeFile stmt error: bind name failed");
    remove.step("DeleteExcludeFile stmt error: execute failed");
}

// Removes a folder and everything below it from the files table, not from excludeFiles. The folder
// argument is also an output: once parsed, it holds the normalized path, with no leading, trailing
// or doubled slashes. Input without any component, such as "" or "/", is logged and deletes
// nothing, and the argument then stays as it was.
void SyncCacheWriter::deleteExcludeFolder(long long folderId, std::string& folder) {
    if (folder.empty()) {
        DlogFunc(DLOG_ERROR, "deleteExcludeFolder error: excludeFolder is empty");
        return;
    }
    std::vector<std::string> components;
    StringUtils::tokenize(folder, components, "/");
    // Leading, trailing or doubled slashes may yield empty components. Dropping them turns
    // "/a//b/" into a and b, and keeps back() below from returning an empty name.
    components.erase(std::remove(components.begin(), components.end(), std::string()), components.end());
    if (components.empty()) {
        DlogFunc(DLOG_ERROR, "Failed to delete entries from exclude folder %s", folder.c_str());
        return;
    }
    const std::string name = components.back();
    components.pop_back();
    const std::string path = StringUtils::untokenize(components.begin(), components.end(), "/");
    // The SQL needs the folder in two forms. For "a/b/c", path "a/b" with name "c" matches the
    // folder's own row, while "a/b/c" matches the path of the rows inside it. A top-level "docs"
    // has an empty path, and joining without this test would give "/docs", which is not the
    // normalized form.
    const std::string fullPath = path.empty() ? name : path + "/" + name;
    // Assigned before the statement runs, so the caller sees the normalized path even if the
    // delete throws.
    folder = fullPath;
    LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteExcludeFolder);
    remove.bind(1, folderId, "DeleteExcludeFolder stmt error: bind folder_id failed");
    remove.bind(2, path, "DeleteExcludeFolder stmt error: bind path failed");
    remove.bind(3, name, "DeleteExcludeFolder stmt error: bind name failed");
    remove.bind(4, fullPath, "DeleteExcludeFolder stmt error: bind fullPath failed");
    remove.step("DeleteExcludeFolder stmt error: execute failed");
}

// Stores the path with its GVSN, replacing a row that clashes on a unique key. A failure is logged
// here with path and folder, then passed on, so the caller still has to handle it.
void SyncCacheWriter::insertToPopulatePaths(long long folderId, const std::string& path, const FileVersion& gvsn) {
    try {
        LockedQuery insert(*this, sWriterMutex, WriterStmt::InsertToPopulatePaths);
        insert.bind(1, folderId, "insertToPopulatePaths stmt error: bind folderID failed");
        insert.bind(2, path, ("insertToPopulatePaths error: bind path failed. path = " + path).c_str());
        insert.bind(3, gvsn.device,
                    ("insertToPopulatePaths error: bind gvsn_device failed. gvsn_device = " + gvsn.device).c_str());
        insert.bind(4, gvsn.version, "insertToPopulatePaths stmt error: bind gvsn_version failed");
        insert.step("insertToPopulatePaths stmt error: execute failed");
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "insertToPopulatePaths: Failed to insert path %s (folder %lld): %s", path.c_str(),
                 folderId, e.what());
        // A bare throw passes on the same exception object, so its dynamic type survives for the
        // caller.
        throw;
    }
}

// Removes the row of this exact path only; rows of paths below it stay.
void SyncCacheWriter::deleteFromPopulatePaths(long long folderId, const std::string& path) {
    try {
        LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteFromPopulatePaths);
        remove.bind(1, folderId, "deleteFromPopulatePaths stmt error: bind folderID failed");
        remove.bind(2, path, ("deleteFromPopulatePaths error: bind path failed. path = " + path).c_str());
        remove.step("deleteFromPopulatePaths stmt error: execute failed");
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "deleteFromPopulatePaths: Failed to delete path %s (folder %lld): %s", path.c_str(),
                 folderId, e.what());
        throw;
    }
}

// Clears all populate paths of one folder. The null path tells runFolderStatement that the SQL has
// no second parameter.
void SyncCacheWriter::deleteFolderFromPopulatePaths(long long folderId) {
    try {
        runFolderStatement(WriterStmt::DeleteFolderFromPopulatePaths, "deleteFolderFromPopulatePaths", folderId,
                           nullptr);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "deleteFolderFromPopulatePaths: Failed to delete folder %lld: %s", folderId, e.what());
        throw;
    }
}

// Adds a pinnedFolders row holding the pin state. This is a plain INSERT, unlike the other inserts
// here: a row that clashes on a unique key fails with an exception and does not overwrite the old
// state.
void SyncCacheWriter::insertToPinnedFolders(long long folderId, const std::string& path, bool pin) {
    // Raised before the query is created, since creating it involves sWriterMutex, and lowered
    // again on both the normal and the Exception path.
    setWaitOnLock(true);
    try {
        LockedQuery insert(*this, sWriterMutex, WriterStmt::InsertToPinnedFolders);
        insert.bind(1, folderId, "InsertToPinnedFolders stmt error: bind folderID failed");
        insert.bind(2, path, "InsertToPinnedFolders stmt error: bind path failed");
        insert.bind(3, pin ? 1LL : 0LL, "InsertToPinnedFolders stmt error: bind pin failed");
        insert.step("InsertToPinnedFolders stmt error: execute failed");
    } catch (const Exception& e) {
        // The query belongs to the try block, so it is already destroyed when this runs. The
        // normal path keeps the same order.
        setWaitOnLock(false);
        DlogFunc(DLOG_ERROR, "insertToPinnedFolders: error while insert folder %lld to pinnedFolders table: %s",
                 folderId, e.what());
        throw Exception(e.what());
    }
    setWaitOnLock(false);
}

void SyncCacheWriter::deleteFromPinnedFolders(long long folderId, const std::string& path) {
    runFolderStatement(WriterStmt::DeleteFromPinnedFolders, "DeleteFromPinnedFolders", folderId, &path);
}

void SyncCacheWriter::deleteFromPinnedFoldersByFolderId(long long folderId) {
    runFolderStatement(WriterStmt::DeleteFromPinnedFoldersByFolderId, "DeleteFromPinnedFoldersByFolderId", folderId,
                    nullptr);
}

// Shared body of the deletes keyed by folder, or by folder and path. Pass a path exactly when the
// statement has a ?2. The label only shapes the error text, for example "DeleteFromPinnedFolders
// stmt error: bind path failed".
void SyncCacheWriter::runFolderStatement(WriterStmt::Id id, const char* label, long long folderId,
                                      const std::string* path) {
    const std::string prefix = std::string(label) + " stmt error: ";
    LockedQuery remove(*this, sWriterMutex, id);
    remove.bind(1, folderId, (prefix + "bind folderID failed").c_str());
    if (path) remove.bind(2, *path, (prefix + "bind path failed").c_str());
    remove.step((prefix + "execute failed").c_str());
}

// Takes only the flag's own mutex, not sWriterMutex, so the flag can be read while another thread
// holds the writer lock.
bool SyncCacheWriter::getWaitOnLock() {
    std::lock_guard<std::mutex> lock(SyncCacheInfo::mWaitWriterMutex);
    return mWaitOnLock;
}
