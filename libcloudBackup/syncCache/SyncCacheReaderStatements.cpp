/*
 * Builds the reader's table of SQL statements. build() joins shared column lists, plan lines and
 * small helpers into one entry per statement, and definitions() runs it once and hands the same
 * vector to each caller. Parameters are bound by number and columns read by position, so both are
 * a contract with the code that runs a statement. The plan line names the index a query is meant
 * to use, so a changed WHERE or ORDER BY clause has to be checked against it. An entry's position
 * in the vector is not its id.
 */
#include "libcloudBackup/syncCache/SyncCacheReaderStatements.h"

namespace ReaderStmt {

// With P = "/a/b" under byte-wise comparison, "/a/b" matches by equality and "/a/b/c" falls in the
// range. "/a/bc" is past the upper end "/a/b0" because "c" sorts after "0", and "/a/b-x" is before
// "/a/b/" because "-" sorts before "/". The first term is needed for an empty P: the other two
// would then find only rows whose path is empty or starts with "/". The outer parentheses let the
// text follow an AND, and the query around it must leave ?2 to the path.
const char* const SUBTREE_OF_PATH_2 = "(?2='' or path=?2 or (path>=(?2||'/') and path<(?2||'0')))";

namespace {
// GVSN comes before GUID here, the reverse of the other lists, so code that reads rows of one list
// by position can't read rows of another. The statements that walk the children of a path spell
// out the same twelve columns and add rowid as column 12, which they need as a cursor. The
// trailing space lets a WHERE clause be appended.
const char* const kFileRowColumns =
    "SELECT gvsn_device,gvsn_version,guid_device,guid_version,attr,deleted,modified_date,name,inode,fs_id,synced,path "
    "FROM files ";
// The first seven columns are laid out as SyncCacheStatementIterator::readFileColumns() reads
// them: GUID at 0, GVSN at 2, path at 4, name at 5 and attributes at 6. New columns belong at the
// end, or that function would read the wrong values without any error.
const char* const kListColumns =
    "SELECT guid_device,guid_version,gvsn_device,gvsn_version,path,name,attr,deleted,modified_date,synced FROM files ";
// The leading folder_id moves the GUID to column 1 and the GVSN to column 3, and inode sits before
// path, which puts path at 6 and name at 7. readFileColumns() doesn't fit these rows.
const char* const kDataSetColumns =
    "SELECT folder_id,guid_device,guid_version,gvsn_device,gvsn_version,inode,path,name,attr,deleted,modified_date,"
    "synced FROM files ";
// A queue row carries the GUID of its parent instead of a path. Column 10, id, is the cursor of
// GetNextFileToDownload: bound as ?1, it continues with the rows after that one, since the query
// takes id>?1 in id order.
const char* const kQueueColumns =
    "SELECT folder_id,guid_device,guid_version,gvsn_device,gvsn_version,parent_guid_device,parent_guid_version,name,"
    "attr,modified_date,id,force_download FROM downloadQueue ";

// Plan lines follow the wording of SQLite's EXPLAIN QUERY PLAN, which differs between SQLite
// releases. The parentheses list only the terms the index resolves. A further test such as
// deleted='false' in GetSyncedByGuid is made on the rows found and so doesn't appear.
const char* const kGuidPlan =
    "SEARCH TABLE files USING INDEX localsyncuniqueGuidNew (folder_id=? AND guid_device=? AND guid_version=?)";
// The two upload statements use this index too, but with a range on gvsn_version and so with plan
// lines of their own. GetChangedFilesForUpload excludes its lower bound and GetExceptionsForUpload
// includes both ends: after 5 the first starts at 6, while 5 to 7 in the second gives 5, 6 and 7.
// Neither tests deleted, so deleted rows are returned as well.
const char* const kGvsnPlan =
    "SEARCH TABLE files USING INDEX localsyncuniqueGvsnNew (folder_id=? AND gvsn_device=? AND gvsn_version=?)";
// Several rows may share one path and name, which is what GetAllDuplicateFiles looks for, so a
// lookup through this plan can yield more than one row.
const char* const kPathNamePlan =
    "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=? AND path=? AND name=?)";
// Uses only the leading columns of the index. Within one path the entries are in name order, so
// GetPlaceRows gets its "order by name" without a sort. The unary plus in "+inode=0" keeps SQLite
// from using that term for an index, which holds the query to this plan and away from
// filesInodeIndexNew.
const char* const kPathPlan = "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=? AND path=?)";
// SQLite prints ">?" for ">=" as well. The paging statements bind the last name and rowid as ?3
// and ?4. After ("b", 7), name>='b' gives the index its starting point and (name>'b' or rowid>7)
// drops the "b" rows up to rowid 7, so a second "b" with rowid 9 comes next and then "c". Rows of
// equal name are neither lost nor repeated at a page edge, provided the order stays path, name,
// rowid.
const char* const kNextChildPlan =
    "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=? AND path=? AND name>?)";
// COVERING means the index alone answers the query and no table row is read. That holds only while
// the statement uses nothing beyond folder_id, deleted and synced; selecting another column, as
// GetReadOnlyFailedFiles does, changes the plan line.
const char* const kStatusFlagPlan =
    "SEARCH TABLE files USING COVERING INDEX indexLocalFileSyncedWithoutPath (folder_id=? AND deleted=? AND "
    "synced=?)";

// Gives a query whose answer is whether a row comes back, not what the row holds; the limit ends
// the search at the first match. statusFlag("SELECT 1", 3) becomes "SELECT 1 FROM files WHERE
// folder_id=?1 and deleted='false' and synced=3 limit 1;". The status is part of the text, so
// folder_id is the one parameter left to bind, as SyncCacheReader::booleanFolderQuery() expects.
std::string statusFlag(const char* select, int status) {
    return std::string(select) + " FROM files WHERE folder_id=?1 and deleted='false' and synced=" +
           std::to_string(status) + " limit 1;";
}

// The deleted column is compared with the text 'false', so a test against a number would not
// select the same rows. The page sizes are written into the texts from the header's constants, so
// a caller that detects a last page by its row count must use those same constants.
std::vector<Definition> build() {
    // Copied to std::string because two C string pointers can't be joined with "+".
    const std::string fileRow = kFileRowColumns;
    const std::string list = kListColumns;
    const std::string dataSet = kDataSetColumns;
    const std::string queue = kQueueColumns;
    // From id 17 on, position and id part: GetReadOnlyFailedFiles has id 17 at index 16, and the
    // entries with ids 48 and 49 directly follow the one with id 39. BeginRead and EndRead have an
    // empty plan since they search no table. A plain BEGIN is deferred in SQLite, so the snapshot
    // is taken by the first read after it, not by BEGIN itself.
    return {
        {GetFileByGuid, "GetFileByGuid",
         "SELECT gvsn_device,gvsn_version,path,name,attr,deleted,modified_date,inode,fs_id,synced FROM files WHERE "
         "folder_id=?1 and guid_device = ?2 and guid_version = ?3;",
         kGuidPlan, nullptr},
        {GetFileByPath, "GetFileByPath",
         fileRow + "\t\tWHERE folder_id=?1 and path = ?2 and name = ?3 and deleted='false';", kPathNamePlan, nullptr},
        {GetFileByInode, "GetFileByInode",
         fileRow + "\t\tWHERE folder_id = ?1 and inode = ?2 and fs_id = ?3 and deleted = 'false'; ",
         "SEARCH TABLE files USING INDEX filesInodeIndexNew (folder_id=? AND inode=?)", nullptr},
        {GetInodeByPath, "GetInodeByPath",
         "SELECT inode, fs_id FROM files WHERE folder_id=?1 and path = ?2 and name = ?3 and deleted='false';",
         kPathNamePlan, nullptr},
        {GetVersionsVector, "GetVersionsVector", "SELECT versionsVector FROM syncKnowledge where folder_id=?1;",
         "SEARCH TABLE syncKnowledge USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {GetExceptionsVector, "GetExceptionsVector", "SELECT exceptionsVector FROM syncKnowledge where folder_id=?1;",
         "SEARCH TABLE syncKnowledge USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {GetPortalVersionsVector, "GetPortalVersionsVector",
         "SELECT versionsVector FROM portalKnowledge where folder_id=?1;",
         "SEARCH TABLE portalKnowledge USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {GetPortalExceptionsVector, "GetPortalExceptionsVector",
         "SELECT exceptionsVector FROM portalKnowledge where folder_id=?1;",
         "SEARCH TABLE portalKnowledge USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {GetLastUsnJournal, "GetLastUsnJournal", "SELECT usn FROM lastUsnJournal where id=?1;",
         "SEARCH TABLE lastUsnJournal USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {GetSyncFailedFiles, "GetSyncFailedFiles", list + "WHERE folder_id=?1 and \t\tsynced>=2 and deleted='false';",
         "SEARCH TABLE files USING INDEX indexLocalFileSyncedWithoutPath (folder_id=? AND deleted=? AND synced>?)",
         nullptr},
        {GetSyncedByPath, "GetSyncedByPath",
         "SELECT synced FROM files WHERE folder_id = ?1 and path = ?2 and name = ?3 and deleted='false';",
         kPathNamePlan, nullptr},
        {GetSyncedByGuid, "GetSyncedByGuid",
         "SELECT synced FROM files WHERE folder_id = ?1 and guid_device = ?2 and guid_version = ?3 and "
         "deleted='false';",
         kGuidPlan, nullptr},
        {GetSyncedByGvsn, "GetSyncedByGvsn",
         "SELECT synced FROM files WHERE folder_id = ?1 and gvsn_device = ?2 and gvsn_version = ?3 and "
         "deleted='false';",
         kGvsnPlan, nullptr},
        {GetAllFilesInFolder, "GetAllFilesInFolder", dataSet + "WHERE folder_id = ?1;",
         "SEARCH TABLE files USING INDEX filesInodeIndexNew (folder_id=?)", nullptr},
        {GetAllActiveFolders, "GetAllActiveFolders", "select folder_id from syncKnowledge;",
         "SCAN TABLE syncKnowledge", nullptr},
        {GetFoldersToDelete, "GetFoldersToDelete", "select folder_id from foldersToDelete;",
         "SCAN TABLE foldersToDelete", nullptr},
        {GetReadOnlyFailedFiles, "GetReadOnlyFailedFiles",
         list + "WHERE folder_id=?1 and \t\tsynced=4 and deleted='false';",
         "SEARCH TABLE files USING INDEX indexLocalFileSyncedWithoutPath (folder_id=? AND deleted=? AND synced=?)",
         nullptr},
        {IsErrorOnReadOnlyFolder, "IsErrorOnReadOnlyFolder", statusFlag("SELECT synced", 4), kStatusFlagPlan,
         nullptr},
        {IsFolderRejectByPolicy, "IsFolderRejectByPolicy", statusFlag("SELECT 1", 3), kStatusFlagPlan, nullptr},
        {IsFolderOutOfQuota, "IsFolderOutOfQuota", statusFlag("SELECT 1", 2), kStatusFlagPlan, nullptr},
        {IsCloudFolderDownloading, "IsCloudFolderDownloading",
         "SELECT 1 FROM downloadCounters WHERE folder_id=?1 AND counter != 0;",
         "SEARCH TABLE downloadCounters USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {IsCloudFolderUploading, "IsCloudFolderUploading",
         "SELECT 1 FROM uploadCounters WHERE folder_id=?1 AND counter != 0;",
         "SEARCH TABLE uploadCounters USING INTEGER PRIMARY KEY (rowid=?)", nullptr},
        {ShouldUpdateInodesUnderPath, "ShouldUpdateInodesUnderPath",
         "select 1 from files where folder_id=?1 and path=?2 and +inode=0 and +deleted='false' limit 1;", kPathPlan,
         nullptr},
        // The item itself (?2 and below) and its moved-aside deleted copies:
        // name ?4 or ".zovra.deleted.<name>.*" at the parent path ?3, the
        // pattern ?5 with its LIKE characters escaped by "\".
        {GetExcludeFilesByPath, "GetExcludeFilesByPath",
         std::string("SELECT guid_device,guid_version,gvsn_device,gvsn_version FROM excludeFiles WHERE folder_id=?1 "
                     "and (") +
             SUBTREE_OF_PATH_2 +
             " or (path = ?3 and (name = ?4 or name like ?5 escape '\\')))order by gvsn_device,gvsn_version ;",
         "SEARCH TABLE excludeFiles USING INDEX excludeFilesUniqueGvsn (folder_id=?)", nullptr},
        {GetNotSyncedFiles, "GetNotSyncedFiles",
         "SELECT folder_id,guid_device,guid_version,gvsn_device,gvsn_version,path,name FROM files WHERE synced=0 and "
         "deleted='false' order by folder_id;",
         "SEARCH TABLE files USING INDEX allFoldersfilesSyncedIndexWithDeleted (synced=? AND deleted=?)", nullptr},
        {CheckForNewerGvsn, "CheckForNewerGvsn",
         // Each branch on its own index: as one OR, SQLite searches by the
         // folder alone and reads every row of the folder. UNION ALL needs
         // no temporary table (a row met twice gives the same answer), and
         // every scanned item runs this: the table's pages were allocated
         // and freed each time.
         "SELECT gvsn_device,gvsn_version FROM files WHERE folder_id=?1 and inode=?2 and fs_id=?3 UNION ALL "
         "SELECT gvsn_device,gvsn_version FROM files WHERE folder_id=?1 and path=?4 and name=?5;",
         "SEARCH TABLE files USING INDEX filesInodeIndexNew (folder_id=? AND inode=?)", nullptr},
        {CountNotSyncedFilesByPath, "CountNotSyncedFilesByPath",
         "SELECT count(1) FROM files WHERE folder_id=?1 and (path = ?2 or path>=(?2||'/') and path<(?2||'0')) and "
         "synced=0 and deleted='false';",
         "SEARCH TABLE files USING INDEX indexLocalFileSyncedWithoutPath (folder_id=? AND deleted=? AND synced=?)",
         nullptr},
        {GetNextFileToDownload, "GetNextFileToDownload", queue + "WHERE id>?1 ORDER BY id;",
         "SEARCH TABLE downloadQueue USING INTEGER PRIMARY KEY (rowid>?)", nullptr},
        {GetFileFromDownloadQueue, "GetFileFromDownloadQueue",
         queue + "WHERE guid_device=?1 AND guid_version=?2;",
         "SEARCH TABLE downloadQueue USING INDEX sqlite_autoindex_downloadQueue_1 (guid_device=? AND "
         "guid_version=?)",
         nullptr},
        {GetAllDuplicateFiles, "GetAllDuplicateFiles",
         "select path,name,count(*) from files where folder_id=?1 and deleted='false' group by "
         "folder_id,path,name,deleted having count(*)>1;",
         "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=?)", nullptr},
        {GetAllFilesByPathAndName, "GetAllFilesByPathAndName",
         list + "WHERE folder_id = ?1 and path = ?2 and name = ?3 and deleted='false';", kPathNamePlan, nullptr},
        {GetFilesZeroInodeInPath, "GetFilesZeroInodeInPath",
         "SELECT guid_device,guid_version,gvsn_device,gvsn_version,path,name,attr,modified_date FROM files WHERE "
         "folder_id=?1 AND path=?2 AND name>?3 AND +inode=0 AND deleted='false' ORDER BY name LIMIT " +
             std::to_string(ZERO_INODE_LIMIT) + ";",
         kNextChildPlan, nullptr},
        {GetFilesWithEmptyFsId, "GetFilesWithEmptyFsId",
         list + "WHERE folder_id=?1 AND (fs_id is null OR length(fs_id)=0) AND inode!=0 AND deleted='false' LIMIT " +
             std::to_string(EMPTY_FS_ID_LIMIT) + ";",
         "SEARCH TABLE files USING INDEX indexLocalFileSyncedWithoutPath (folder_id=? AND deleted=?)", nullptr},
        {GetChangedFilesForUpload, "GetChangedFilesForUpload",
         list + "WHERE folder_id=?1 AND gvsn_device=?2 AND gvsn_version>?3 ORDER BY gvsn_device,gvsn_version LIMIT ?4;",
         "SEARCH TABLE files USING INDEX localsyncuniqueGvsnNew (folder_id=? AND gvsn_device=? AND gvsn_version>?)",
         nullptr},
        {GetExceptionsForUpload, "GetExceptionsForUpload",
         list + "WHERE folder_id=?1 AND gvsn_device=?2 AND gvsn_version>=?3 AND gvsn_version<=?4 ORDER BY "
                "gvsn_device,gvsn_version;",
         "SEARCH TABLE files USING INDEX localsyncuniqueGvsnNew (folder_id=? AND gvsn_device=? AND gvsn_version>? AND "
         "gvsn_version<?)",
         nullptr},
        {GetNonRecursiveFilesByPath, "GetNonRecursiveFilesByPath", dataSet + "WHERE folder_id = ?1 and path = ?2;",
         kPathPlan, nullptr},
        {IsPathContainFile, "IsPathContainFile",
         "SELECT 1 FROM files WHERE folder_id=?1 and path=?2 and inode!=0 and deleted!='false' LIMIT 1;", kPathPlan,
         nullptr},
        {GetNextFileUsingPathAndName, "GetNextFileUsingPathAndName",
         "SELECT gvsn_device,gvsn_version,guid_device,guid_version,attr,deleted,modified_date,name,inode,fs_id,synced,"
         "path,rowid FROM files WHERE folder_id=?1 and path=?2 and name>=?3 and (name>?3 or rowid>?4) and inode!=0 "
         "and deleted='false' order by path,name,rowid limit 1 ;",
         kNextChildPlan, nullptr},
        {GetNextFileUsingPathAndNameNoCaching, "GetNextFileUsingPathAndNameNoCaching",
         "SELECT gvsn_device,gvsn_version,guid_device,guid_version,attr,deleted,modified_date,name,inode,fs_id,synced,"
         "path,rowid FROM files WHERE folder_id=?1 and path=?2 and name>=?3 and (name>?3 or rowid>?4) and "
         "deleted='false' order by path,name,rowid limit 1;",
         kNextChildPlan, nullptr},
        {GetNextFilesUsingPathAndName, "GetNextFilesUsingPathAndName",
         "SELECT gvsn_device,gvsn_version,guid_device,guid_version,attr,deleted,modified_date,name,inode,fs_id,synced,"
         "path,rowid FROM files WHERE folder_id=?1 and path=?2 and name>=?3 and (name>?3 or rowid>?4) and inode!=0 "
         "and deleted='false' order by path,name,rowid limit " + std::to_string(NEXT_CHILDREN_PAGE) + ";",
         kNextChildPlan, nullptr},
        {GetNextFilesUsingPathAndNameNoCaching, "GetNextFilesUsingPathAndNameNoCaching",
         "SELECT gvsn_device,gvsn_version,guid_device,guid_version,attr,deleted,modified_date,name,inode,fs_id,synced,"
         "path,rowid FROM files WHERE folder_id=?1 and path=?2 and name>=?3 and (name>?3 or rowid>?4) and "
         "deleted='false' order by path,name,rowid limit " + std::to_string(NEXT_CHILDREN_PAGE) + ";",
         kNextChildPlan, nullptr},
        {GetNumNotSyncedFilesFromDB, "GetNumNotSyncedFilesFromDB",
         "SELECT count(1) FROM files WHERE folder_id = ?1 and synced = 0 and deleted = 'false';", kStatusFlagPlan,
         nullptr},
        {GetTotalUploadingFiles, "GetTotalUploadingFiles", "SELECT sum(counter) FROM uploadCounters;",
         "SCAN TABLE uploadCounters", nullptr},
        {GetTotalDownloadingFiles, "GetTotalDownloadingFiles", "SELECT sum(counter) FROM downloadCounters;",
         "SCAN TABLE downloadCounters", nullptr},
        {GetNumOfFilesFromDownloadQueueForFolder, "GetNumOfFilesFromDownloadQueueForFolder",
         "SELECT count(1) FROM downloadQueue where folder_id = ?1;",
         "SEARCH TABLE downloadQueue USING COVERING INDEX downloadQueueFolderID (folder_id=?)", nullptr},
        {GetPopulatePath, "GetPopulatePath", "select folder_id,path,gvsn_device,gvsn_version from populatePaths;",
         "SCAN TABLE populatePaths", nullptr},
        {CheckPopulateInPath, "CheckPopulateInPath",
         "SELECT 1 FROM files WHERE folder_id=?1 and path=?2 and +inode=0 and deleted='false' limit 1;", kPathPlan,
         nullptr},
        {GetPinnedFolders, "GetPinnedFolders", "select folder_id, path, pin from pinnedFolders;",
         "SCAN TABLE pinnedFolders", nullptr},
        {GetPinningVersion, "GetPinningVersion", "SELECT pinning_version from pinningVersion;",
         "SCAN TABLE pinningVersion", nullptr},
        // Typed, so that a value of another kind than the scan binds (or
        // NULL) is told apart from an equal one; in the index's order.
        {GetPlaceRows, "GetPlaceRows",
         "SELECT path,name,typeof(md5)='text',md5,typeof(inode)='integer',inode,typeof(fs_id)='blob',fs_id,"
         "deleted='false',attr FROM files WHERE folder_id=?1 and path=?2 order by name;",
         kPathPlan, nullptr},
        {BeginRead, "BeginRead", "BEGIN;", "", nullptr},
        {EndRead, "EndRead", "COMMIT;", "", nullptr},
    };
}
}  // namespace

// The reference stays valid until the program ends, so callers may keep pointers to the entries
// and their texts.
const std::vector<Definition>& definitions() {
    // Initialization of a local static runs once even when several threads call at the same time.
    // If build() throws, the next call tries again.
    static const std::vector<Definition> table = build();
    return table;
}
}  // namespace ReaderStmt
