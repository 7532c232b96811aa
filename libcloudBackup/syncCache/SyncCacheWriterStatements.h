#pragma once
// The writer's prepared statements: their ids, names, SQL texts and the
// query-plan lines expected of them, written once here and prepared by the
// writer when it opens.
#include "libcloudBackup/syncCache/QueryStmt.h"

#include <string>
#include <vector>

namespace WriterStmt {
enum Id : int {
    GetMaxLocalSeq = 0,
    SetDeviceUuid = 1,
    SetPinningVersion = 2,
    InsertFilesDB = 3,
    InsertDownloadQueueDB = 4,
    DeleteFromUploadCounters = 5,
    DeleteFromDownloadCounters = 6,
    DeleteFromScanStatus = 7,
    DeleteFromPortalKnowledge = 8,
    InsertExcludeFilesDB = 9,
    SetFileDeletedUsingPath = 10,
    GetFilesInFolder = 11,
    GetFilesInFolderRecursive = 12,
    GetAllFilesRecursiveOrderByPath = 13,
    UpdateFileGuid = 14,
    UpdateFileGvsn = 15,
    UpdateFileGvsnVersion = 16,
    UpdateFilesInFolder = 17,
    UpdateFilesRecursive = 18,
    UpdateFileInode = 19,
    UpdateFileInodeAndAttr = 20,
    DeleteAllFileUsingPath = 21,
    DeleteAllFilesForFolder = 22,
    DeleteSyncKnowledge = 23,
    DeleteLastUsnJournal = 24,
    DeleteFilesUnderPath = 25,
    DeleteFromFilesByGuid = 26,
    DeleteFromDownloadQueue = 27,
    InsertSyncKnowledge = 28,
    InsertPortalKnowledge = 29,
    InsertMaxLocalVSN = 30,
    SetLastUsnJournal = 31,
    SetInScanStatus = 32,
    UpdateFileSynced = 33,
    UpdateFileSyncedByName = 34,
    UpdateFileSyncedByFolderID = 35,
    UpdateFileSyncedByGvsn = 36,
    DeleteExcludeFolder = 37,
    DeleteExcludeFile = 38,
    DeleteFromExcludeFiles = 39,
    InsertFoldersToDelete = 40,
    DeleteFromFoldersToDelete = 41,
    SetFileDeletedUsingGuid = 42,
    SetFileDeletedUsingGvsn = 43,
    UpdateFilePath = 44,
    UpdateFilePathAndName = 45,
    RenameAndUpdateGVSN = 46,
    SetUploadCounterForFolder = 47,
    SetDownloadCounterForFolder = 48,
    ResetLastUsnJournal = 49,
    InsertToPopulatePaths = 50,
    DeleteFromPopulatePaths = 51,
    DeleteFolderFromPopulatePaths = 52,
    DeleteFromFilesByGvsn = 53,
    ResetFilesInodeInPath = 54,
    InsertToPinnedFolders = 55,
    DeleteFromPinnedFolders = 56,
    DeleteFromPinnedFoldersByFolderId = 57,
    DeleteFromFolderRoots = 58,
    UpdateFilesSyncedByVersions = 59,
};
constexpr int COUNT = 60;
// The most rows one run of a batch statement touches.
constexpr int FILES_LIMIT = 1000;
// The marks one run of UpdateFilesSyncedByVersions writes: one statement per
// run rather than per row spares each row a statement's start and end.
constexpr int SYNCED_MARKS_PER_RUN = 200;
// The writer's SQL function pathBelow(path, folder): path after the
// folder's separators and one more.
constexpr const char* PATH_BELOW_FUNCTION = "pathBelow";

struct Definition {
    Id id;
    const char* name;
    std::string sql;
    // Empty: accepted without a plan check (inserts).
    const char* plan;
    QueryStmt::SampleBinder binder;
};

// All of them, in the order the writer prepares them.
const std::vector<Definition>& definitions();
}  // namespace WriterStmt
