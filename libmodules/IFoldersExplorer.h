#pragma once
// Reads folders for the folder lister: one open folder cursor at a time.
// Answers follow FSUtils: open and next answer 1 with a name, 0 at the end
// and negative when the folder cannot be read; getFileInfo answers nonzero
// on success. Used by one thread at a time.
#include "common/FSUtils.h"

#include <string>

class IFoldersExplorer {
public:
    virtual ~IFoldersExplorer() = default;
    virtual int openFolderAndGetFirstFile(const std::string& path, std::string& name) = 0;
    virtual int getNextFileInFolder(std::string& name) = 0;
    virtual int closeFolder() = 0;
    virtual int getFileInfo(const std::string& path, FSUtils::FileInfo& info) = 0;
};
