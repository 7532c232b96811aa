#pragma once
// The sync status of a synced file as the sync cache stores it. Any int
// the cache holds is a value of the type (an old cache may hold others).
enum eFileSyncStatus : int {
    FILE_SYNC_PENDING = 0,
    FILE_SYNC_IN_SYNC = 1,
    FILE_SYNC_OUT_OF_QUOTA = 2,
    FILE_SYNC_REJECTED_BY_POLICY = 3,
    FILE_SYNC_FOLDER_READ_ONLY = 4,
};
