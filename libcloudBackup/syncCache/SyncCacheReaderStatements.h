#pragma once
// The reader's prepared statements: their ids, names, SQL texts and the
// query-plan lines expected of them, written once here and prepared by every
// reader when it opens. The ids are the reader's own (there is no 16).
#include "libcloudBackup/syncCache/QueryStmt.h"

#include <string>
#include <vector>

namespace ReaderStmt {
enum Id : int {
    GetFileByGuid = 0,
    GetFileByPath = 1,
    GetFileByInode = 2,
    GetInodeByPath = 3,
    GetVersionsVector = 4,
    GetExceptionsVector = 5,
    GetPortalVersionsVector = 6,
    GetPortalExceptionsVector = 7,
    GetLastUsnJournal = 8,
    GetSyncFailedFiles = 9,
    GetSyncedByPath = 10,
    GetSyncedByGuid = 11,
    GetSyncedByGvsn = 12,
    GetAllFilesInFolder = 13,
    GetAllActiveFolders = 14,
    GetFoldersToDelete = 15,
    GetReadOnlyFailedFiles = 17,
    IsErrorOnReadOnlyFolder = 18,
    IsFolderRejectByPolicy = 19,
    IsFolderOutOfQuota = 20,
    IsCloudFolderDownloading = 21,
    IsCloudFolderUploading = 22,
    ShouldUpdateInodesUnderPath = 23,
    GetExcludeFilesByPath = 24,
    GetNotSyncedFiles = 25,
    CheckForNewerGvsn = 26,
    CountNotSyncedFilesByPath = 27,
    GetNextFileToDownload = 28,
    GetFileFromDownloadQueue = 29,
    GetAllDuplicateFiles = 30,
    GetAllFilesByPathAndName = 31,
    GetFilesZeroInodeInPath = 32,
    GetFilesWithEmptyFsId = 33,
    GetChangedFilesForUpload = 34,
    GetExceptionsForUpload = 35,
    GetNonRecursiveFilesByPath = 36,
    IsPathContainFile = 37,
    GetNextFileUsingPathAndName = 38,
    GetNextFileUsingPathAndNameNoCaching = 39,
    GetNumNotSyncedFilesFromDB = 40,
    GetTotalUploadingFiles = 41,
    GetTotalDownloadingFiles = 42,
    GetNumOfFilesFromDownloadQueueForFolder = 43,
    GetPopulatePath = 44,
    CheckPopulateInPath = 45,
    GetPinnedFolders = 46,
    GetPinningVersion = 47,
    GetNextFilesUsingPathAndName = 48,
    GetNextFilesUsingPathAndNameNoCaching = 49,
    GetPlaceRows = 50,
    BeginRead = 51,
    EndRead = 52,
};
// Rows per page of the zero-inode listing and per listing of files
// without a file-system id.
constexpr int ZERO_INODE_LIMIT = 1000;
constexpr int EMPTY_FS_ID_LIMIT = 100000;
// Children per page of a walk of the files table.
constexpr int NEXT_CHILDREN_PAGE = 256;

// The rows at a folder path P and below it: P itself, then the range from
// P + "/" up to P + "0" ("0" follows "/"), never a LIKE pattern, so "%" and
// "_" in a path are plain characters. An empty P is the whole folder.
// ?2 is P.
extern const char* const SUBTREE_OF_PATH_2;

struct Definition {
    Id id;
    const char* name;
    std::string sql;
    const char* plan;
    QueryStmt::SampleBinder binder;
};

// All of them, in the order the reader prepares them.
const std::vector<Definition>& definitions();
}  // namespace ReaderStmt
