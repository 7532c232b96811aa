#pragma once
// A portal change about to be written, as the conflict check sees it: which
// file of which folder, and what the check may use to fetch a missing
// parent folder first. Borrows everything it points to for one check.
class CloudFile;
class CloudFS;
class FileSync;
class ManagementStatus;

struct ConflictCheck {
    long long folderId = 0;
    // The check marks it new when no local record matches.
    CloudFile* portalFile = nullptr;
    CloudFS* cloudFS = nullptr;
    FileSync* fileSync = nullptr;
    // The one the FileSync's owner gave it, or null.
    ManagementStatus* managementStatus = nullptr;
    // The file is fetched as the parent of a requested one, so its folder's
    // records stay as they are.
    bool parentRetrieval = false;
};
