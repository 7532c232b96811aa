#pragma once
// What the cache's writer asks of a folder's change listener before it
// drops the row at a place another item now takes: whether that row's item
// moved on to a place the listener saw. FileChangeListener implements it;
// the writer borrows it for one call.
class CloudFile;

class NewerPlaceLookup {
public:
    // updatePathAndNameFromInodeIfExists: no newer place known / renamed.
    static constexpr int NO_NEWER_PATH = 1;
    static constexpr int RENAMED = 2;

    virtual ~NewerPlaceLookup() = default;

    // May move file to the item's newer place.
    virtual int updatePathAndNameFromInodeIfExists(long long folderId, CloudFile* file) = 0;
};
