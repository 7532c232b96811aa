#include "libcloudBackup/syncEngine/FileChangeData.h"

#include "common/Uptime.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncEngine/SyncEngineServices.h"

FileChangeData::FileChangeData(const std::string& path, const std::string& name, const std::string& fullPath,
                               const FileUniqueId& uniqueId, eFileChangeAction action, long long eventNumber,
                               bool isFolder, long long pairingKey, FSUtils::FileInfo* info, bool withExtended,
                               SyncEngineServices* engine)
    : path(path), name(name), fullPath(fullPath), action(action), uniqueId(uniqueId), eventNumber(eventNumber),
      pairingKey(pairingKey), isFolder(isFolder), mEngine(engine) {
    setFolderData(info, withExtended);
}

FileChangeData::FileChangeData(const std::string& path, const std::string& name, const std::string& fullPath,
                               const FileUniqueId& uniqueId, long long eventNumber, bool isFolder,
                               long long pairingKey, const std::string& oldPath, const std::string& oldName,
                               FSUtils::FileInfo* info, bool withExtended, SyncEngineServices* engine)
    : path(path), name(name), fullPath(fullPath), action(eFileChange_renamed), uniqueId(uniqueId),
      eventNumber(eventNumber), pairingKey(pairingKey), isFolder(isFolder), oldPath(oldPath), oldName(oldName),
      oldFullPath(joinPath(oldPath, oldName)), mEngine(engine) {
    setFolderData(info, withExtended);
}

void FileChangeData::setFolderData(FSUtils::FileInfo* info, bool withExtended) {
    relativeName = joinPath(path, name);
    queuedTime = rs_calendar_time();
    if (isDeleteLike(action)) return;
    FSUtils::FileInfo read;
    if (!info) {
        if (!FSUtils::getFileInfo(fullPath.c_str(), read, false, false)) {
            attrText.clear();
            modifiedTime = 0;
            return;
        }
        info = &read;
    }
    modifiedTime = info->writeTime;
    if (withExtended) mEngine->updateFileInfoWithAdditionalAttr(fullPath, *info);
    attrText = CloudUtils::syncToString(*info, fullPath, withExtended);
}
