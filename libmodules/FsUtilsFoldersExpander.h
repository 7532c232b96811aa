#pragma once
// The folder explorer over the local file system (FSUtils). Symbolic links
// are never followed and extended attributes never read.
#include "libmodules/IFoldersExplorer.h"

class FsUtilsFoldersExpander : public IFoldersExplorer {
public:
    FsUtilsFoldersExpander() = default;
    ~FsUtilsFoldersExpander() override;
    FsUtilsFoldersExpander(const FsUtilsFoldersExpander&) = delete;
    FsUtilsFoldersExpander& operator=(const FsUtilsFoldersExpander&) = delete;

    int openFolderAndGetFirstFile(const std::string& path, std::string& name) override;
    int getNextFileInFolder(std::string& name) override;
    int closeFolder() override;
    int getFileInfo(const std::string& path, FSUtils::FileInfo& info) override;

private:
    void* mCursor = nullptr;
};
