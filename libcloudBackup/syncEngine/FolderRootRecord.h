#pragma once
// The identity (inode and file-system id) of a synced folder's root as it
// was when the folder was attached, kept in the sync cache beside the
// folder's rows (the writer's folderRoots table, dropped with the folder's
// other rows). A tombstone is only ever written while the root is still
// that directory: a root removed and made again, or a mount that went
// away, must not turn every row below it into a deletion.
// Works on the engine's writer connection under the writer lock, so any
// thread may call it; the writer must outlive it.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"

#include <string>

class SyncCacheWriter;

class FolderRootRecord {
public:
    // A directory made again may get the inode just freed: its birth time
    // (0 where the file system keeps none) tells the two apart.
    struct Root {
        FileUniqueId id;
        long long bornNs = 0;
        bool isSameAs(const Root& other) const;
    };

    FolderRootRecord(SyncCacheWriter* writer, long long folderId);

    // The root as it is now; false when it cannot be looked up (errno
    // tells why).
    static FSUtils::ItemPresence read(const std::string& path, Root& out);

    // False when none is stored.
    bool load(Root& root);
    void save(const Root& root);
    // Whether the cache holds any row (deleted ones too) of the folder.
    bool folderHasRows();
    // Forgets the identity of every row of the folder, so that a rescan
    // pairs rows and items by place again.
    void resetIdentities();

private:
    SyncCacheWriter* mWriter;
    long long mFolderId;
};
