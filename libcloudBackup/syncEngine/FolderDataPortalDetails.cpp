// The folder's details as the portal last named them, and the revert of a
// read-only folder to the portal's state.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/TargetFolder.h"
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "fileSync/CloudFile.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/FolderData.h"

#include <cerrno>
#include <cstring>

// Guards the folder's name, owner and scope texts with one mutex and deletes the local items that
// a read-only folder must give up. The getters return copies made under the lock, so a caller's
// text stays whole while a setter replaces the field. Each call locks on its own, so two getters
// in a row may straddle an update. The revert walks a cursor of cache rows and removes each named
// item on disk.
std::string FolderData::getName() const {
    std::lock_guard<std::mutex> lock(detailsMutex);
    return name;
}

std::string FolderData::getOwner() const {
    std::lock_guard<std::mutex> lock(detailsMutex);
    return owner;
}

std::string FolderData::getScopeName() const {
    std::lock_guard<std::mutex> lock(detailsMutex);
    return scopeName;
}

std::string FolderData::getScope() const {
    std::lock_guard<std::mutex> lock(detailsMutex);
    return scope;
}

void FolderData::setName(const std::string& newName) {
    std::lock_guard<std::mutex> lock(detailsMutex);
    name = newName;
}

void FolderData::setScope(const std::string& newScope) {
    std::lock_guard<std::mutex> lock(detailsMutex);
    scope = newScope;
}

void FolderData::setScopeName(const std::string& newScopeName) {
    std::lock_guard<std::mutex> lock(detailsMutex);
    scopeName = newScopeName;
}

// True means that at least one row was listed, even if its deletion failed or a stop cut the walk
// short. A folder that is not read-only, a null reader and an empty list all give false.
bool FolderData::revertReadOnlyFolders(SyncCacheReader* reader) {
    if (!isReadOnly || !reader) return false;
    // Set before the walk, so it holds even when the list is empty or the walk ends early.
    resetKnowledgeOnDestroy = true;
    const std::string folderName = getName();
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Start re-sync read only folder %s (id %lld)\n", folderName.c_str(), folderId);
    bool handled = false;
    std::unique_ptr<FilesIterator> cursor = reader->getReadOnlyFailedFilesList(folderId);
    while (cursor && !cloudSync->shouldTerm() && cursor->nextImpl()) {
        const CloudFile* file = cursor->getCloudFile();
        handled = true;
        // Names from the cache are walked below the root without following
        // a link, so a swapped-in link never leads the deletion elsewhere.
        try {
            TargetFolder dir(realPath, file->mPath, false);
            const int rc = dir.remove(file->mName);
            // An item already gone is the wanted result and is not logged. Other errors are logged
            // and the walk goes on to the next row.
            if (rc != 0 && rc != ENOENT)
                DlogFunc(DLOG_ERROR, "Failed to delete %s/%s in folder %lld: %s\n", file->mPath.c_str(),
                         file->mName.c_str(), folderId, strerror(rc));
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to delete %s/%s in folder %lld: %s\n", file->mPath.c_str(),
                     file->mName.c_str(), folderId, e.what());
        }
    }
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Finish re-sync read only folder %s (id %lld)\n", folderName.c_str(), folderId);
    return handled;
}
