#pragma once
// One queued local change of a synced folder: its place, kind, identity
// when the event came, the previous place of a rename, and the attribute
// text and modification time of the item taken when it was queued. Owned
// by the folder's change queue; used on the folder's listener thread.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"
#include "libcloudBackup/syncTransfer/FileChangeEvent.h"

#include <cstdint>
#include <string>

class SyncEngineServices;

class FileChangeData {
public:
    // info may be null: the item is then read from disk.
    FileChangeData(const FileChangeEvent& change, FSUtils::FileInfo* info, bool withExtended,
                   SyncEngineServices* engine);
    // A rename of the change's item from oldPath/oldName.
    FileChangeData(const FileChangeEvent& change, const std::string& oldPath, const std::string& oldName,
                   FSUtils::FileInfo* info, bool withExtended, SyncEngineServices* engine);

    // The derived fields: relative name, queue time and, unless the change
    // is a deletion, the attribute text and modification time.
    void setFolderData(FSUtils::FileInfo* info, bool withExtended);

    static std::string joinPath(const std::string& path, const std::string& name) {
        return path.empty() ? name : path + "/" + name;
    }

    std::string relativeName;
    std::string path;
    std::string name;
    std::string fullPath;
    eFileChangeAction action;
    FileUniqueId uniqueId;
    long long queuedTime = 0;
    long long eventNumber = 0;
    long long pairingKey = 0;
    bool isFolder = false;
    // The item was whole when its event came (see FileChangeMapHandler).
    bool complete = false;
    std::string oldPath;
    std::string oldName;
    std::string oldFullPath;
    std::string attrText;
    int32_t modifiedTime = 0;

private:
    SyncEngineServices* mEngine;
};
