/*
 * Takes a directory's identity from disk, keeps it as a folderRoots row under the folder's id, and
 * compares two such identities. read and isSameAs touch no database; the other methods run their
 * statement on the writer's connection while holding the writer mutex. A birth time of 0 means
 * unknown throughout, from the statx call to the stored column and the comparison.
 */
#include "libcloudBackup/syncEngine/FolderRootRecord.h"

#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <mutex>
#include <string>

FolderRootRecord::FolderRootRecord(SyncCacheWriter* writer, long long folderId)
    : mWriter(writer), mFolderId(folderId) {}

bool FolderRootRecord::Root::isSameAs(const Root& other) const {
    // The lengths are compared before memcmp, so it never runs past the shorter id. An unknown
    // birth time on either side does not count as a difference: stored 0 against 5 now still
    // matches when inode and file-system id agree, while 4 against 5 does not.
    return id.inode == other.id.inode && id.getFsIdLength() == other.id.getFsIdLength() &&
           std::memcmp(id.getFsId(), other.id.getFsId(), static_cast<size_t>(id.getFsIdLength())) == 0 &&
           (bornNs == 0 || other.bornNs == 0 || bornNs == other.bornNs);
}

FSUtils::ItemPresence FolderRootRecord::read(const std::string& path, Root& out) {
    const FSUtils::ItemPresence presence = FSUtils::getItemPresence(path.c_str(), &out.id);
    if (presence != FSUtils::ITEM_PRESENT) return presence;
    struct statx born;
    out.bornNs = 0;
    // statx can succeed without supplying a birth time, hence the mask check; either way bornNs
    // stays 0 and the root still counts as read.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME))
        out.bornNs = static_cast<long long>(born.stx_btime.tv_sec) * 1000000000LL + born.stx_btime.tv_nsec;
    return presence;
}

bool FolderRootRecord::load(Root& root) {
    // Declared before the statement, so the statement is destroyed while the lock is still held.
    std::lock_guard<std::recursive_mutex> lock(SyncCacheWriterBase::sWriterMutex);
    SqliteStatement query(mWriter->db(), "SELECT inode, fs_id, born FROM folderRoots WHERE folder_id = ?1;");
    query.bind(1, mFolderId);
    if (!query.step()) return false;
    const std::string fsId = query.columnBlob(1);
    root.id = FileUniqueId(query.columnInt64(0), reinterpret_cast<const unsigned char*>(fsId.data()),
                           static_cast<int>(fsId.size()));
    root.bornNs = query.columnInt64(2);
    return true;
}

void FolderRootRecord::save(const Root& root) {
    std::lock_guard<std::recursive_mutex> lock(SyncCacheWriterBase::sWriterMutex);
    SqliteStatement insert(mWriter->db(),
                           "INSERT INTO folderRoots (folder_id, inode, fs_id, born) VALUES (?1, ?2, ?3, ?4);");
    insert.bind(1, mFolderId).bind(2, root.id.inode).bindBlob(3, root.id.getFsId(), root.id.getFsIdLength());
    insert.bind(4, root.bornNs).run();
}

bool FolderRootRecord::folderHasRows() {
    std::lock_guard<std::recursive_mutex> lock(SyncCacheWriterBase::sWriterMutex);
    SqliteStatement query(mWriter->db(), "SELECT 1 FROM files WHERE folder_id = ?1 LIMIT 1;");
    query.bind(1, mFolderId);
    return query.step();
}

void FolderRootRecord::resetIdentities() {
    std::lock_guard<std::recursive_mutex> lock(SyncCacheWriterBase::sWriterMutex);
    // The rows themselves stay; only what ties them to an item on disk is emptied.
    SqliteStatement update(mWriter->db(), "UPDATE files SET inode = 0, fs_id = NULL WHERE folder_id = ?1;");
    update.bind(1, mFolderId).run();
}
