#pragma once
// Whether an item of a synced folder stays out of sync: a directory when it
// lies in the folder's excluded folders, a file by the exclude lists.
// Implemented by the sync engine; any thread.
#include <string>

class ExcludeHandler {
public:
    virtual ~ExcludeHandler() = default;
    virtual bool shouldBeExcluded(long long folderId, bool isDir, const std::string& dirPath,
                                  const std::string& name) = 0;
};
