/*
 * Walks a folder through the FSUtils cursor kept in mCursor. Opening another folder or destroying
 * the explorer closes the cursor still held, so a walk may stop early.
 */
#include "libmodules/FsUtilsFoldersExpander.h"

FsUtilsFoldersExpander::~FsUtilsFoldersExpander() { closeFolder(); }

int FsUtilsFoldersExpander::openFolderAndGetFirstFile(const std::string& path, std::string& name) {
    closeFolder();
    return FSUtils::getFirstFileInDir(path.c_str(), &mCursor, name);
}

int FsUtilsFoldersExpander::getNextFileInFolder(std::string& name) {
    // FSUtils closes the cursor itself at the end of the folder.
    if (!mCursor) return 0;
    return FSUtils::getNextFileInDir(&mCursor, name);
}

int FsUtilsFoldersExpander::closeFolder() {
    FSUtils::deleteDirCursor(mCursor);
    // Cleared so that getNextFileInFolder answers 0 and a second close does not free the cursor
    // again.
    mCursor = nullptr;
    return 0;
}

int FsUtilsFoldersExpander::getFileInfo(const std::string& path, FSUtils::FileInfo& info) {
    return FSUtils::getFileInfo(path.c_str(), info, false, false) ? 1 : 0;
}
