/*
 * Builds the table of SQL statements that the sync cache writer runs, each with its id, a name for
 * the log, the query plan expected of it and, for a few, a function that binds sample values for
 * checking that plan. The helpers come first: plans shared by several statements, the sample
 * binders and a generator for the one statement whose length depends on a constant. build() puts
 * them together and definitions() hands out the single result. Callers bind by the ?N numbers in
 * the SQL, so a changed number, index or condition must be followed in the binding code and in the
 * plan text.
 */
#include "libcloudBackup/syncCache/SyncCacheWriterStatements.h"

#include "common/Dlog.h"

namespace WriterStmt {
namespace {
// For statements that find a row by folder and GUID. Further conditions, such as the gvsn_device
// test of UpdateFileGvsnVersion, are checked on the row found and do not change the plan. Dropping
// one of the three key columns would.
const char* const kGuidPlan =
    "SEARCH TABLE files USING INDEX localsyncuniqueGuidNew (folder_id=? AND guid_device=? AND guid_version=?)";
// For lookups by folder and version. UpdateFilesSyncedByVersions uses it too: there the search of
// files is repeated for each triple in its VALUES list, and this text describes only that search.
const char* const kGvsnPlan =
    "SEARCH TABLE files USING INDEX localsyncuniqueGvsnNew (folder_id=? AND gvsn_device=? AND gvsn_version=?)";
// For lookups by full location that also read a column outside the index, such as deleted or
// synced, so SQLite has to fetch the table row as well.
const char* const kPathNamePlan =
    "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=? AND path=? AND name=?)";
// The same lookup when the WHERE clause needs nothing but folder_id, path and name, which the
// index itself holds. Adding deleted='false' to such a statement turns its plan into
// kPathNamePlan: UpdateFilePath has no such test and is covered, RenameAndUpdateGVSN has it and is
// not.
const char* const kCoveringPathNamePlan =
    "SEARCH TABLE files USING COVERING INDEX filesPathNameIndexNew (folder_id=? AND path=? AND name=?)";

// Binds one integer sample to the statement being explained. A failed bind is logged and
// swallowed, so a bad sample does not stop the caller from binding the next one or going on with
// the check.
void bindSample(SqliteStatement& explain, const std::string& name, int index, const char* what, long long value) {
    try {
        explain.bind(index, value);
    } catch (const SqliteException&) {
        DlogFunc(DLOG_ERROR, "validate %sStmt failed: bind %s error", name.c_str(), what);
    }
}

// Samples for GetFilesInFolderRecursive, which takes a folder and a path. The path needs its own
// try block because bindSample accepts only integers; it treats a failure the same way. The values
// only have to fill the parameters and need not match any row.
void bindFolderAndPath(SqliteStatement& explain, const std::string& name) {
    bindSample(explain, name, 1, "folder", 1);
    try {
        explain.bind(2, std::string("GetFilesInFolderRecursiveStmt/LIKE"));
    } catch (const SqliteException&) {
        DlogFunc(DLOG_ERROR, "validate %sStmt failed: bind path error", name.c_str());
    }
}

// For a statement whose only parameter is the folder. Using bindFolderAndPath there would fail on
// index 2, which SQLite rejects as out of range.
void bindFolder(SqliteStatement& explain, const std::string& name) { bindSample(explain, name, 1, "folder", 1); }

// Generates one UPDATE that marks up to SYNCED_MARKS_PER_RUN versions. Parameter ?1 is the new
// status, shared by all marks; each mark then adds folder, GVSN device and GVSN version, so the
// statement has 1 + 3 * SYNCED_MARKS_PER_RUN parameters. With two marks the list would read
// (?2,?3,?4),(?5,?6,?7). The constant must be at least 1, as an empty VALUES list is a syntax
// error, and small enough for SQLite's limit on parameters.
std::string syncedMarksSql() {
    std::string sql = "UPDATE files SET synced = ?1 FROM (VALUES ";
    for (int mark = 0; mark < SYNCED_MARKS_PER_RUN; ++mark) {
        // Number of the mark's first parameter, counting marks from 0: mark 0 starts at ?2, mark 1
        // at ?5, mark 2 at ?8. Code that binds the marks has to use the same formula.
        const int first = 2 + 3 * mark;
        if (mark > 0) sql += ',';
        sql += "(?" + std::to_string(first) + ",?" + std::to_string(first + 1) + ",?" + std::to_string(first + 2) + ")";
    }
    // column1 to column3 are the names SQLite gives the columns of a VALUES list, in the order
    // folder, device, version. The folder is part of each triple, so one run can mix folders. Rows
    // flagged as deleted are left alone even if their version matches.
    return sql + ") AS marked WHERE files.folder_id = marked.column1 and files.gvsn_device = marked.column2 and "
                 "files.gvsn_version = marked.column3 and files.deleted='false' and files.synced IS NOT ?1;";
}

// Many statements select a subtree with path>=(?2||'/') and path<(?2||'0'). The character '0'
// directly follows '/', so for "a/b" the range holds "a/b/c" but neither "a/bc" nor "a/b" itself.
// Files directly in the folder have path "a/b" and need a separate equality test, as
// DeleteFilesUnderPath and DeleteExcludeFolder have; GetFilesInFolderRecursive leaves them to
// GetFilesInFolder. Its descending order returns deeper paths before their parents. The plus in
// +deleted keeps that column out of index choice, so that the path index is used.
std::vector<Definition> build() {
    // Caps the rows one run of DeleteAllFilesForFolder or ResetFilesInodeInPath touches, so the
    // caller has to repeat them until no row is changed: with a cap of 1000, 2500 rows take three
    // runs. The LIMIT sits in a rowid subquery because SQLite accepts it directly on DELETE and
    // UPDATE only when built with a special option.
    const std::string limit = std::to_string(FILES_LIMIT);
    // Parameter numbers need not follow the order of the text: UpdateFilesInFolder has the new
    // path as ?1, the old one as ?2 and the folder as ?3. The counter and pinnedFolders inserts
    // name no columns and so depend on the column order of their tables. InsertMaxLocalVSN only
    // raises the stored value: with 7 stored, 5 changes nothing and 9 is written.
    // DeleteFilesUnderPath repeats folder_id in both OR branches so that each can search by path,
    // whereas DeleteExcludeFolder states it once and walks all index entries of the folder.
    return {
        {GetMaxLocalSeq, "GetMaxLocalSeq", "SELECT seq FROM maxfileseq;", "SCAN TABLE maxfileseq", nullptr},
        {SetDeviceUuid, "SetDeviceUuid", "INSERT INTO deviceUUID(id, device_uuid) VALUES(0, ?1); ", "", nullptr},
        {SetPinningVersion, "SetPinningVersion", "INSERT INTO pinningVersion(id, pinning_version) VALUES(0, ?1);", "",
         nullptr},
        {InsertFilesDB, "InsertFilesDB",
         "INSERT OR REPLACE INTO files(folder_id, guid_device, guid_version, gvsn_device, gvsn_version, path, name, "
         "inode, fs_id, attr, deleted, modified_date, synced, md5)\t\tVALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 , ?10, "
         "?11, ?12, ?13, ?14); ",
         "", nullptr},
        {InsertDownloadQueueDB, "InsertDownloadQueueDB",
         "INSERT OR REPLACE INTO downloadQueue (id,folder_id,guid_device,guid_version,gvsn_device,gvsn_version,"
         "parent_guid_device,parent_guid_version,name,attr,modified_date,force_download) \t\tVALUES "
         "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12);",
         "", nullptr},
        {DeleteFromUploadCounters, "DeleteFromUploadCounters", "DELETE FROM uploadCounters WHERE folder_id = ?1;",
         "SEARCH TABLE uploadCounters USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {DeleteFromDownloadCounters, "DeleteFromDownloadCounters", "DELETE FROM downloadCounters WHERE folder_id = ?1;",
         "SEARCH TABLE downloadCounters USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {DeleteFromScanStatus, "DeleteFromScanStatus", "DELETE FROM scanStatus WHERE id = ?1;",
         "SEARCH TABLE scanStatus USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {DeleteFromPortalKnowledge, "DeleteFromPortalKnowledge", "DELETE FROM portalKnowledge WHERE folder_id = ?1;",
         "SEARCH TABLE portalKnowledge USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {InsertExcludeFilesDB, "InsertExcludeFilesDB",
         "INSERT OR REPLACE INTO excludeFiles (folder_id,guid_device,guid_version,gvsn_device,gvsn_version,path,name) "
         "VALUES (?1,?2,?3,?4,?5,?6,?7);",
         "", nullptr},
        {SetFileDeletedUsingPath, "SetFileDeletedUsingPath",
         "Update files set deleted='true',gvsn_device=?1,gvsn_version=?2,modified_date=?3,inode='0',fs_id=NULL,"
         "synced=?4 WHERE folder_id=?5 and path = ?6 and name = ?7 and deleted='false';",
         kPathNamePlan, nullptr},
        {GetFilesInFolder, "GetFilesInFolderStmt",
         "SELECT path,name FROM files WHERE folder_id=?1 and path = ?2 and +deleted='false';",
         "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=? AND path=?)", nullptr},
        {GetFilesInFolderRecursive, "GetFilesInFolderRecursive",
         "SELECT path,name FROM files WHERE folder_id=?1 and path>=(?2||'/') and path<(?2||'0') and +deleted='false' "
         "order by path desc;",
         "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=? AND path>? AND path<?)",
         &bindFolderAndPath},
        {GetAllFilesRecursiveOrderByPath, "GetAllFilesRecursiveOrderByPath",
         "SELECT path,name FROM files WHERE folder_id=?1 and deleted='false' order by path desc;",
         "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=?)", &bindFolder},
        {UpdateFileGuid, "UpdateFileGuid",
         "Update files set guid_device=?1,guid_version=?2,gvsn_device=?3,gvsn_version=?4,synced=1 WHERE folder_id=?5 "
         "and guid_device = ?6 and guid_version = ?7;",
         kGuidPlan, nullptr},
        {UpdateFileGvsn, "UpdateFileGvsn",
         "Update files set gvsn_device=?1,gvsn_version=?2,synced=1 WHERE folder_id=?3 and guid_device = ?4 and "
         "guid_version = ?5;",
         kGuidPlan, nullptr},
        {UpdateFileGvsnVersion, "UpdateFileGvsnVersion",
         "Update files set gvsn_version=?1 WHERE folder_id=?2 and guid_device = ?3 and guid_version = ?4 and "
         "gvsn_device= ?5;",
         kGuidPlan, nullptr},
        {UpdateFilesInFolder, "UpdateFilesInFolder",
         "Update files set path=?1 where folder_id=?3 and path=?2 and name in (select name from files where path=?2 "
         "COLLATE BINARY and folder_id=?3);",
         kCoveringPathNamePlan, nullptr},
        {UpdateFilesRecursive, "UpdateFilesRecursive",
         "Update files set path=?1||'/'||" + std::string(PATH_BELOW_FUNCTION) +
             "(path,?2) where folder_id=?3 and path in (select distinct "
         "path from files where path>=(?2||'/') and path<(?2||'0') and folder_id=?3);",
         "SEARCH TABLE files USING COVERING INDEX filesPathNameIndexNew (folder_id=? AND path=?)", nullptr},
        {UpdateFileInode, "UpdateFileInode",
         "UPDATE files SET inode=?1, fs_id=?2 WHERE folder_id=?3 and guid_device=?4 and guid_version=?5;", kGuidPlan,
         nullptr},
        {UpdateFileInodeAndAttr, "UpdateFileInodeAndAttr",
         "UPDATE files SET inode=?1, fs_id=?2, attr=?3 WHERE folder_id=?4 and guid_device=?5 and guid_version=?6;",
         kGuidPlan, nullptr},
        {DeleteAllFileUsingPath, "DeleteAllFileUsingPath",
         "DELETE FROM files WHERE folder_id=?1 and path = ?2 and name = ?3 and deleted = 'false' and "
         "guid_device||guid_version != ?4;",
         kPathNamePlan, nullptr},
        {DeleteAllFilesForFolder, "DeleteAllFilesForFolder",
         "DELETE FROM files WHERE rowid IN (SELECT rowid FROM files WHERE folder_id=?1 LIMIT " + limit + ");",
         "SEARCH TABLE files USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {DeleteSyncKnowledge, "DeleteSyncKnowledge", "DELETE FROM syncKnowledge where folder_id=?1;",
         "SEARCH TABLE syncKnowledge USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {DeleteLastUsnJournal, "DeleteLastUsnJournal", "DELETE FROM lastUsnJournal where id=?1;",
         "SEARCH TABLE lastUsnJournal USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {DeleteFilesUnderPath, "DeleteFilesUnderPath",
         "DELETE FROM files where ((folder_id=?1 and path = ?2) or (folder_id=?1 and path>=(?2||'/') and "
         "path<(?2||'0')));",
         "SEARCH TABLE files USING COVERING INDEX filesPathNameIndexNew (folder_id=? AND path=?)", nullptr},
        {DeleteFromFilesByGuid, "DeleteFromFilesByGuid",
         "DELETE FROM files WHERE folder_id=?1 and guid_device=?2 and guid_version=?3;", kGuidPlan, nullptr},
        {DeleteFromFilesByGvsn, "DeleteFromFilesByGvsn",
         "DELETE FROM files WHERE folder_id=?1 and gvsn_device=?2 and gvsn_version=?3;", kGvsnPlan, nullptr},
        {DeleteFromDownloadQueue, "DeleteFromDownloadQueue",
         "DELETE FROM downloadQueue WHERE guid_device=?1 and guid_version=?2;",
         "SEARCH TABLE downloadQueue USING INDEX sqlite_autoindex_downloadQueue_1 (guid_device=? AND guid_version=?)",
         nullptr},
        {InsertSyncKnowledge, "InsertSyncKnowledge",
         "INSERT INTO syncKnowledge (folder_id, versionsVector, exceptionsVector) VALUES (?1,?2,?3);", "", nullptr},
        {InsertPortalKnowledge, "InsertPortalKnowledge",
         "INSERT INTO portalKnowledge (folder_id, versionsVector, exceptionsVector) VALUES (?1,?2,?3);", "", nullptr},
        {InsertMaxLocalVSN, "InsertMaxLocalVSN", "UPDATE maxfileseq set seq = ?1 WHERE seq < ?1;",
         "SCAN TABLE maxfileseq", nullptr},
        {SetLastUsnJournal, "SetLastUsnJournal", "INSERT INTO lastUsnJournal (id, usn) VALUES (?1,?2);", "", nullptr},
        {ResetLastUsnJournal, "ResetLastUsnJournal", "update lastUsnJournal set usn=0;", "", nullptr},
        {SetInScanStatus, "SetInScanStatus", "INSERT OR REPLACE INTO scanStatus (id,inscan) VALUES (?1,?2);", "",
         nullptr},
        // A status the row holds already is not written again: the portal's "synced" change log follows
        // the commit's mark of every upload, and rewriting the row would touch its indexes and the log.
        // IS NOT, so that a row without any status yet is still written.
        {UpdateFileSynced, "UpdateFileSynced",
         "UPDATE files SET synced = ?1 WHERE folder_id=?2 and guid_device = ?3 and guid_version = ?4 and "
         "synced IS NOT ?1;",
         kGuidPlan, nullptr},
        // Committed uploads' marks, up to SYNCED_MARKS_PER_RUN in one run: each the version uploaded, never a
        // newer one the row has moved on to since. A triple left unbound (NULL) matches no row.
        {UpdateFilesSyncedByVersions, "UpdateFilesSyncedByVersions", syncedMarksSql(), kGvsnPlan, nullptr},
        {UpdateFileSyncedByName, "UpdateFileSyncedByNameStmt",
         "UPDATE files SET synced = ?1 WHERE folder_id=?2 and path=?3 and name =?4 and deleted='false' and "
         "synced IS NOT ?1;",
         kPathNamePlan, nullptr},
        {UpdateFileSyncedByFolderID, "UpdateFileSyncedByFolderID",
         "UPDATE files SET synced=?1 WHERE folder_id=?2 and synced=?3 and deleted='false';",
         "SEARCH TABLE files USING COVERING INDEX indexLocalFileSyncedWithoutPath (folder_id=? AND deleted=? AND "
         "synced=?)",
         nullptr},
        {UpdateFileSyncedByGvsn, "UpdateFileSyncedByGvsn",
         "UPDATE files SET synced=1 WHERE folder_id=?1 and gvsn_device=?2 and gvsn_version=?3 and synced=0 and "
         "deleted='false';",
         kGvsnPlan, nullptr},
        {DeleteExcludeFolder, "DeleteExcludeFolder",
         "DELETE FROM files WHERE ( folder_id=?1 and ( (path = ?2 and name = ?3) or path = ?4 or path>=(?4||'/') and "
         "path<(?4||'0')));",
         "SEARCH TABLE files USING COVERING INDEX filesPathNameIndexNew (folder_id=?)", nullptr},
        {DeleteExcludeFile, "DeleteExcludeFile", "DELETE FROM files WHERE folder_id=?1 and path = ?2 and name = ?3;",
         kCoveringPathNamePlan, nullptr},
        {DeleteFromExcludeFiles, "DeleteFromExcludeFiles",
         "DELETE FROM excludeFiles WHERE folder_id=?1 and guid_device=?2 and guid_version=?3;",
         "SEARCH TABLE excludeFiles USING INDEX excludeFilesUniqueGuid (folder_id=? AND guid_device=? AND "
         "guid_version=?)",
         nullptr},
        {InsertFoldersToDelete, "InsertFoldersToDelete",
         "INSERT OR IGNORE INTO foldersToDelete (folder_id) VALUES (?1);", "", nullptr},
        {DeleteFromFoldersToDelete, "DeleteFromFoldersToDelete", "DELETE FROM foldersToDelete WHERE folder_id=?1;",
         "SEARCH TABLE foldersToDelete USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {SetFileDeletedUsingGuid, "SetFileDeletedUsingGuid",
         "Update files set deleted='true',gvsn_device=?1,gvsn_version=?2,modified_date=?3,inode='0',synced=?4 WHERE "
         "folder_id=?5 and guid_device = ?6 and guid_version = ?7;",
         kGuidPlan, nullptr},
        {SetFileDeletedUsingGvsn, "SetFileDeletedUsingGvsn",
         "Update files set deleted='true',gvsn_device=?1,gvsn_version=?2,modified_date=?3,inode='0',synced=?4 WHERE "
         "folder_id=?5 and gvsn_device = ?6 and gvsn_version = ?7;",
         kGvsnPlan, nullptr},
        {UpdateFilePath, "UpdateFilePath", "Update files set path=?1 where folder_id=?2 and path=?3 and name=?4;",
         kCoveringPathNamePlan, nullptr},
        {UpdateFilePathAndName, "UpdateFilePathAndName",
         "Update files set path=?1, name=?2 where folder_id=?3 and path=?4 and name=?5;", kCoveringPathNamePlan,
         nullptr},
        {RenameAndUpdateGVSN, "RenameAndUpdateGVSN",
         "Update files set path=?1, name=?2, gvsn_device=?6, gvsn_version=?7 where folder_id=?3 and path=?4 and "
         "name=?5 and deleted='false';",
         kPathNamePlan, nullptr},
        {SetUploadCounterForFolder, "SetUploadCounterForFolder", "INSERT OR REPLACE INTO uploadCounters VALUES(?1, ?2);",
         "", nullptr},
        {SetDownloadCounterForFolder, "SetDownloadCounterForFolder",
         "INSERT OR REPLACE INTO downloadCounters VALUES(?1, ?2);", "", nullptr},
        {InsertToPopulatePaths, "InsertToPopulatePaths",
         "INSERT OR REPLACE INTO populatePaths (folder_id,path,gvsn_device,gvsn_version) VALUES (?1,?2,?3,?4);", "",
         nullptr},
        {DeleteFromPopulatePaths, "DeleteFromPopulatePaths", "DELETE FROM populatePaths WHERE folder_id=?1 and path=?2;",
         "SEARCH TABLE populatePaths USING INDEX populatePathsUniquePath (folder_id=? AND path=?)", nullptr},
        {DeleteFolderFromPopulatePaths, "DeleteFolderFromPopulatePaths",
         "DELETE FROM populatePaths WHERE folder_id=?1;",
         "SEARCH TABLE populatePaths USING COVERING INDEX populatePathsUniquePath (folder_id=?)", nullptr},
        // Only rows not yet cleared, so that each batch makes progress.
        {ResetFilesInodeInPath, "ResetFilesInodeInPath",
         "UPDATE files SET inode='0',fs_id=NULL WHERE rowid IN(SELECT rowid FROM files WHERE folder_id=?1 and path=?2 "
         "and (inode!=0 or fs_id IS NOT NULL) LIMIT " + limit + ");",
         "SEARCH TABLE files USING COVERING INDEX filesPathNameIndexNew (folder_id=? AND path=?)", nullptr},
        {InsertToPinnedFolders, "InsertToPinnedFolders", "INSERT INTO pinnedFolders VALUES(?1, ?2, ?3);", "", nullptr},
        {DeleteFromPinnedFolders, "DeleteFromPinnedFolders", "DELETE FROM pinnedFolders WHERE folder_id=?1 and path=?2;",
         "SEARCH TABLE pinnedFolders USING INDEX sqlite_autoindex_pinnedFolders_1 (folder_id=? AND path=?)", nullptr},
        {DeleteFromPinnedFoldersByFolderId, "DeleteFromPinnedFoldersByFolderId",
         "DELETE FROM pinnedFolders WHERE folder_id=?1;",
         "SEARCH TABLE pinnedFolders USING COVERING INDEX sqlite_autoindex_pinnedFolders_1 (folder_id=?)", nullptr},
        {DeleteFromFolderRoots, "DeleteFromFolderRoots", "DELETE FROM folderRoots WHERE folder_id = ?1;",
         "SEARCH TABLE folderRoots USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
    };
}
}  // namespace

// Returns the one shared table. The first call builds it, and C++ guarantees that this happens
// once even if several threads arrive together. The vector is const and lives until program exit,
// so callers may keep references to its entries instead of copying them.
const std::vector<Definition>& definitions() {
    static const std::vector<Definition> all = build();
    return all;
}
}  // namespace WriterStmt
