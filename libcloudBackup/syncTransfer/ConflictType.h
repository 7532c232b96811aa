#pragma once
// What stands between a local record and a portal change; the conflict step
// settles each kind (the names are CloudSyncDownloadTask::getConflict's).
enum ConflictType {
    NoConflict = 0,
    ModifyModify = 1,
    ModifyDelete = 2,
    DeleteDelete = 3,
    // Never produced by the checks; resolved like ModifyModify.
    CreateCreate = 4,
    // Never produced by the checks; resolved like ModifyDelete.
    CreateDelete = 5,
    CaseConflict = 6,
    VersionConflict = 7,
    SpecialFileConflict = 8,
};
