// The local change queue of a synced folder: accepting and pairing events,
// re-pathing under a renamed folder, and the settle pass.
#include "libcloudBackup/syncEngine/FolderData.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Uptime.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/FileChangeListener.h"

#include <mutex>

namespace {

// Takes in file events, joins the two halves of a move into one rename, and applies queued changes
// once they have settled. An event is filtered first, then matched against the queue and appended
// under changeQueueMutex, and a settle pass follows at once. Queue order carries meaning: the
// settle pass works from the front, so a renamed folder's pending entries are moved behind the
// rename. A rename of a folder into itself is not queued but handed to a full scan.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Returns 0 on each path, whether the event was queued, dropped or merged, so the result does not
// tell a caller what became of it.
int FolderData::insertFile(FileChangeEvent change, SyncCacheReader* reader, SyncCacheWriter* writer,
                           FSUtils::FileInfo* info) {
    // Any event, one filtered out too, means the folder is not quiet yet.
    lastEventMs = rs_uptime_ms();
    // A deletion may pass without a name; another action needs one to find its item.
    if (change.name.empty() && change.action != eFileChange_deleted) {
        DlogFunc(DLOG_ERROR, "File has empty name, ignore event - action: %d, path: %s", change.action,
                 change.fullPath.c_str());
        return 0;
    }
    if (!isDeleteLike(change.action)) {
        try {
            CloudFile row;
            if (reader->getLocalFile(folderId, change.path, change.name, row) && !row.mDeleted) {
                const FileUniqueId current = FSUtils::getFileUniqueID(change.fullPath.c_str());
                // Only a live row is touched, and only when it has no inode yet or the item is a
                // stub. Another item whose inode differs keeps its row as it was.
                if ((row.mUniqueId.inode == 0 || FSUtils::isStub(change.fullPath.c_str())) && current != row.mUniqueId)
                    writer->updateFileInode(folderId, row.mGuid, current);
            }
        } catch (const Exception&) {
            DlogFunc(DLOG_ERROR, "Failed to update inode of file %s %s in folder %lld", change.path.c_str(),
                     change.name.c_str(), folderId);
            return 0;
        }
        FSUtils::FileInfo item;
        if (FSUtils::getFileInfo(change.fullPath.c_str(), item, false, false) && FSUtils::isSpecialSystemFile(item)) {
            DlogFunc(DLOG_INFO, "Skipping junction in insertFile: %s", change.fullPath.c_str());
            return 0;
        }
    }
    if (!change.isFolder && cloudSync->isInExcludeList(change.name, change.path, change.name)) return 0;
    // Only an item that is there can be checked; one already gone is
    // found gone again when its change settles.
    if (!isDeleteLike(change.action) && FSUtils::getItemPresence(change.fullPath.c_str()) != FSUtils::ITEM_MISSING &&
        !checkAccess(change.fullPath, false)) {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "FolderData::insertFile: checkAccessForCurrentUser returned !allowed for: %s",
                     change.fullPath.c_str());
        return 0;
    }
    {
        // Held from the search for the other half through the append and the re-pathing, so no
        // other holder of the lock sees the removal gone and the rename not yet queued.
        std::lock_guard<std::recursive_mutex> lock(changeQueueMutex);
        std::string oldPath;
        std::string oldName;
        if (change.action == eFileChange_move_to) {
            // For example, "a.tmp" counts as temporary, while "a.zovra.tmp" does not.
            const bool temporary = contains(change.name, ".tmp") && !contains(change.name, ".zovra.tmp");
            // Without a key the item is new on an inode the cache knows: a
            // removal of an item the cache knows under another inode, or of
            // an item of another kind whose inode was given again, is not
            // its move, and must stay a removal.
            const bool byInode = change.pairingKey == 0 && reader && change.uniqueId.inode != 0;
            auto from = changeQueue.findOldestMoveFrom(change.pairingKey, [&](const FileChangeData& gone) {
                // With a pairing key, the key alone decides the match.
                if (!byInode) return true;
                if (gone.isFolder != change.isFolder) return false;
                const FileUniqueId known = reader->getInodeUsingFile(folderId, gone.path, gone.name);
                // A removed item without a known inode is still accepted. If the cache knows it as
                // inode 7 and the arriving item has inode 9, it is refused and its removal stays
                // queued.
                return known.inode == 0 || known.inode == change.uniqueId.inode;
            });
            if (from == changeQueue.end()) {
                removeDeleteEntryIfNeeded(change.path, change.name, change.action);
            } else if (temporary) {
                // A move to a temporary name drops the queued removal without making a rename, so
                // this pair leaves neither a rename nor a removal of the old place in the queue.
                changeQueue.erase(from);
                removeDeleteEntryIfNeeded(change.path, change.name, change.action);
            } else {
                change.action = eFileChange_renamed;
                oldPath = (*from)->path;
                oldName = (*from)->name;
                changeQueue.erase(from);
                // When a deletion of the target was waiting, this turns the action into modified.
                // The entry is then built below without an old place, as a change of the target
                // itself.
                if (contains(oldName, ".zovra.tmp")) removeDeleteEntryIfNeeded(change.path, change.name, change.action);
            }
        }
        // The removal half has already left the queue here, so returning without an entry relies
        // on the full scan that the check has just asked for.
        if (change.action == eFileChange_renamed && change.isFolder &&
            !validateNotCircularRename(change.path, change.name, oldPath, oldName, "insertFile"))
            return 0;
        std::unique_ptr<FileChangeData> entry;
        if (change.action == eFileChange_renamed && (change.path != oldPath || change.name != oldName)) {
            entry =
                std::make_unique<FileChangeData>(change, oldPath, oldName, info, extendedAttributesEnabled, cloudSync);
        } else {
            // A move back to the same place changes only the item.
            if (change.action == eFileChange_renamed) change.action = eFileChange_modified;
            entry = std::make_unique<FileChangeData>(change, info, extendedAttributesEnabled, cloudSync);
        }
        const FileChangeData& queued = **changeQueue.push_back(std::move(entry));
        // Runs after the rename is appended, so the entries it moves to the end land behind the
        // rename and settle after it.
        if (queued.action == eFileChange_renamed && change.isFolder) repathUnderRenamedFolder(queued);
    }
    handleFileChangesMap(0, reader, writer);
    return 0;
}

// Cancels a deletion when the item turns up again at the same place, and makes the new event a
// modification. Only the newest entry there counts: if it is not a deletion, an older one stays
// and the action is left alone. insertFile calls this with the mutex already held, which works
// because the mutex is recursive.
bool FolderData::removeDeleteEntryIfNeeded(const std::string& path, const std::string& fileName,
                                           eFileChangeAction& action) {
    std::lock_guard<std::recursive_mutex> lock(changeQueueMutex);
    auto newest = changeQueue.findNewestAt(path, fileName);
    if (newest == changeQueue.end() || !isDeleteLike((*newest)->action)) return false;
    changeQueue.erase(newest);
    action = eFileChange_modified;
    return true;
}

bool FolderData::validateNotCircularRename(const std::string& path, const std::string& fileName,
                                           const std::string& oldPath, const std::string& oldName,
                                           const std::string& callerName) {
    // The closing slash makes the prefix test respect whole names. Moving "a" to "a/b" compares
    // "a/" with "a/b/" and is caught; moving "a" to "ab" compares "a/" with "ab/" and passes.
    // Equal places pass too, since the old one must be shorter.
    const std::string newPlace = FileChangeData::joinPath(path, fileName) + "/";
    const std::string oldPlace = FileChangeData::joinPath(oldPath, oldName) + "/";
    if (oldPlace.size() < newPlace.size() && newPlace.compare(0, oldPlace.size(), oldPlace) == 0) {
        DlogFunc(DLOG_ERROR, "%s: Perform full scan: name was changed from %s to %s", callerName.c_str(),
                 oldPlace.c_str(), newPlace.c_str());
        if (fileChangeListener) fileChangeListener->setShouldStop();
        cloudSync->restartCloudSyncAndPerformFullScan(folderId, "Start full scan due to a special rename");
        return false;
    }
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "%s: Avoiding full scan check for rename from: %s to: %s", callerName.c_str(),
                 oldPlace.c_str(), newPlace.c_str());
    return true;
}

// With realPath "/r", oldPrefix "a/" and the folder now "b" at "/r/b", an entry with path "a/x"
// and full path "/r/a/x/f" becomes "b/x" and "/r/b/x/f". A text that does not start with the old
// prefix is left as it is.
void FolderData::updateFilePath(FileChangeData* change, const std::string& oldPrefix,
                                const std::string& newFolderPath, const std::string& newFolderFullPath) {
    const std::string oldFullPrefix = realPath + "/" + oldPrefix;
    if (change->fullPath.compare(0, oldFullPrefix.size(), oldFullPrefix) == 0)
        change->fullPath = newFolderFullPath + "/" + change->fullPath.substr(oldFullPrefix.size());
    std::string prefix = oldPrefix;
    // Without the slash, an entry directly in the folder, whose path is just "a", matches as well.
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::string newPath = newFolderPath;
    if (!newPath.empty() && newPath.back() == '/') newPath.pop_back();
    if (change->path.compare(0, prefix.size(), prefix) == 0)
        change->path = newPath + change->path.substr(prefix.size());
    // Rebuilt from the new path, since the settle pass asks for file locks by this name.
    change->relativeName = FileChangeData::joinPath(change->path, change->name);
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "updateFilePath: Path of file '%s' was changed. New path %s, new realPath %s",
                 change->name.c_str(), change->path.c_str(), change->fullPath.c_str());
}

void FolderData::repathUnderRenamedFolder(const FileChangeData& rename) {
    const std::string oldPrefix = FileChangeData::joinPath(rename.oldPath, rename.oldName) + "/";
    const std::string newFolderPath = FileChangeData::joinPath(rename.path, rename.name);
    // Taken before any entry moves, so each entry that was queued before
    // the rename is visited once.
    for (FileChangeDataVector::iterator position : changeQueue.entriesUnder(oldPrefix)) {
        // Deletions keep their old path and their position ahead of the rename, so they settle
        // while the folder's rename is still pending.
        if (position->get() == &rename || isDeleteLike((*position)->action)) continue;
        changeQueue.changeAndMoveToEnd(position, [&](FileChangeData& entry) {
            updateFilePath(&entry, oldPrefix, newFolderPath, rename.fullPath);
            if (entry.attrText.empty()) entry.setFolderData(nullptr, extendedAttributesEnabled);
            if (entry.uniqueId.inode == 0) entry.uniqueId = FSUtils::getFileUniqueID(entry.fullPath.c_str());
            // The settle wait starts anew, which also keeps a moved entry from carrying an older
            // time than the rename before it.
            entry.queuedTime = rs_calendar_time();
        });
    }
}

// Tells whether an entry may settle before its full wait. Deletions may not, since one may be the
// first half of a move and insertFile can pair it only while it is queued. For the rest the newest
// entry at the place decides, so an older incomplete entry can go early once a complete one
// follows it.
bool FolderData::settlesWhenQuiet(const FileChangeData& entry) {
    if (isDeleteLike(entry.action)) return false;
    auto newest = changeQueue.findNewestAt(entry.path, entry.name);
    return newest != changeQueue.end() && (*newest)->complete;
}

// Returns the milliseconds left until the folder counts as quiet when that is what the front entry
// waits for, and otherwise -1. An entry 40 ms short of the limit gives 40.
int FolderData::handleFileChangesMap(long long, SyncCacheReader* reader, SyncCacheWriter* writer) {
    const long long now = rs_calendar_time();
    const unsigned quietMs = rs_uptime_ms() - lastEventMs;
    int soonMs = -1;
    if (cloudSync->shouldTerm()) return soonMs;
    bool changed = false;
    try {
        // Every tick, queued changes or not: a root moved away or unmounted
        // reports nothing else, and nothing settles until it is back. Its
        // identity is compared where a deletion needs it.
        const RootState atStart = checkRoot(writer, true);
        if (atStart == RootState::MISSING || atStart == RootState::UNREADABLE) return soonMs;
        auto position = changeQueue.begin();
        while (position != changeQueue.end() && !cloudSync->shouldTerm()) {
            FileChangeData& entry = **position;
            // Settled in queue order: nothing after an entry that waits
            // settles before it.
            if (now - entry.queuedTime <= SETTLE_SECONDS) {
                if (!settlesWhenQuiet(entry)) break;
                if (quietMs < SETTLE_QUIET_MS) {
                    soonMs = static_cast<int>(SETTLE_QUIET_MS - quietMs);
                    break;
                }
            }
            // Taken anew for each entry and released at the end of its turn, so new events can be
            // queued between two entries.
            std::lock_guard<std::recursive_mutex> lock(changeQueueMutex);
            if (entry.action == eFileChange_modified && cloudSync->isFileLocked(folderId, entry.relativeName)) {
                position = changeQueue.erase(position);
                continue;
            }
            if (isDeleteLike(entry.action)) {
                // Checked again for each deletion, as the root may have gone since the pass began
                // and its items would then all look deleted.
                const RootState root = checkRoot(writer);
                if (root == RootState::MISSING || root == RootState::UNREADABLE) {
                    // Deletions wait until the root is back.
                    ++position;
                    continue;
                }
                // A deletion queued up to and including the moment of replacement speaks of the
                // old root, so it must not remove rows on the strength of the new one.
                if (root == RootState::REPLACED || entry.queuedTime <= rootReplacedAt) {
                    DlogFunc(DLOG_WARNING, "Delete of %s dropped: the folder's root was replaced",
                             entry.fullPath.c_str());
                    position = changeQueue.erase(position);
                    continue;
                }
                // The compound assignment runs the call even when changed is already true; a
                // short-circuit "or" would skip the work.
                changed |= deleteFileIfNeeded(entry, reader, writer);
            } else {
                changed |= updateFile(entry, writer);
            }
            getSyncKnowledge(reader)->updateCloudSyncKnowledgeSuccess(
                FileVersion(cloudSync->getDeviceUuid(), cloudSync->getMaxVersionNumber()));
            position = changeQueue.erase(position);
        }
    } catch (const Exception& ex) {
        // The entry that threw was not erased and stays queued for a later pass. Changes applied
        // before it are still saved and announced below.
        DlogFunc(DLOG_ERROR, "Got exception %s in file changes map handler", ex.getFullText().c_str());
    }
    if (changed && !cloudSync->shouldTerm()) {
        saveCloudSyncKnowledge(writer);
        cloudSync->notifyFilesChanges();
    }
    return soonMs;
}
