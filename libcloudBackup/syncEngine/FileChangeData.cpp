/*
 * Turns a file change event into a queue entry. Both constructors copy the event's fields and then
 * call setFolderData, which derives the rest and may read the disk, so the entry reflects the item
 * at queue time.
 */
#include "libcloudBackup/syncEngine/FileChangeData.h"

#include "common/Uptime.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncEngine/SyncEngineServices.h"

FileChangeData::FileChangeData(const FileChangeEvent& change, FSUtils::FileInfo* info, bool withExtended,
                               SyncEngineServices* engine)
    : path(change.path), name(change.name), fullPath(change.fullPath), action(change.action), uniqueId(change.uniqueId),
      eventNumber(change.eventNumber), pairingKey(change.pairingKey), isFolder(change.isFolder),
      complete(change.complete), mEngine(engine) {
    setFolderData(info, withExtended);
}

// The action is set to renamed whatever the event says, so the attributes are taken even if the
// event itself was deletion-like.
FileChangeData::FileChangeData(const FileChangeEvent& change, const std::string& oldPath, const std::string& oldName,
                               FSUtils::FileInfo* info, bool withExtended, SyncEngineServices* engine)
    : path(change.path), name(change.name), fullPath(change.fullPath), action(eFileChange_renamed),
      uniqueId(change.uniqueId), eventNumber(change.eventNumber), pairingKey(change.pairingKey),
      isFolder(change.isFolder), complete(change.complete), oldPath(oldPath), oldName(oldName),
      oldFullPath(joinPath(oldPath, oldName)), mEngine(engine) {
    setFolderData(info, withExtended);
}

void FileChangeData::setFolderData(FSUtils::FileInfo* info, bool withExtended) {
    relativeName = joinPath(path, name);
    queuedTime = rs_calendar_time();
    // A deleted item is not read; in a new entry the text stays empty and the time 0.
    if (isDeleteLike(action)) return;
    FSUtils::FileInfo read;
    if (!info) {
        // An item that cannot be read is still queued, with empty text and time 0.
        if (!FSUtils::getFileInfo(fullPath.c_str(), read, false, false)) {
            attrText.clear();
            modifiedTime = 0;
            return;
        }
        // Points at the local read, which is therefore declared outside the block.
        info = &read;
    }
    modifiedTime = info->writeTime;
    // Must come before syncToString, which makes the text from the same info. The engine is used
    // only here, so it must not be null when withExtended is set.
    if (withExtended) mEngine->updateFileInfoWithAdditionalAttr(fullPath, *info);
    attrText = CloudUtils::syncToString(*info, fullPath, withExtended);
}
