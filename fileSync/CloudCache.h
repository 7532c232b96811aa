#pragma once
// One backed-up share's cache of what the portal holds for the current
// snapshot (cloudCache.db); the backup-sets module implements it. Rows are
// written inside beginTransaction/commitTransaction; rollbackTransaction
// drops what was written since the begin. Called on the backup thread;
// insertCommittedFiles also on the upload's commit thread.
#include "fileSync/UploadedFile.h"

#include <string>
#include <vector>

class CloudCache {
public:
    virtual ~CloudCache() = default;

    virtual void setLastStartedSnapshot(const std::string& snapshot) = 0;
    virtual std::string getLastStartedSnapshot() = 0;
    virtual void createIndexes(bool ifNotExists) = 0;
    virtual void clear() = 0;
    virtual bool isEmpty() = 0;
    virtual void beginTransaction() = 0;
    virtual void commitTransaction() = 0;
    virtual void rollbackTransaction() = 0;
    virtual void insertFileCloudData(const std::string& path, const std::string& name, int fileType,
                                     const std::string& attributes, const std::string& md5, long long size) = 0;
    // The cloud rows of files whose commit the portal answered, all in one
    // transaction, or inside the one the backup thread holds open.
    virtual void insertCommittedFiles(const std::vector<UploadedFile>& files) = 0;
    virtual void insertFileLocalData(const std::string& localPath, int fileType, const std::string& attributes,
                                     const std::string& md5, long long size) = 0;
    virtual void deleteFile(const std::string& path, const std::string& name) = 0;
    // The entry and everything under it.
    virtual void deleteFileRecursive(const std::string& path, const std::string& name) = 0;
};
