#pragma once
// The folder of the last UploadFile kept open for the next: the portal asks
// for the files of one folder one after another, and opening the folder
// again for each costs more than making sure it is still the same one.
// A level is kept only while every component, from the folder's root down,
// still names the folder that was opened, each looked up without following
// a link, so a folder renamed, removed or replaced by a link is opened again
// (and then refused as TargetFolder refuses it) rather than read through.
// A sibling folder reuses the levels above it.
// Ownership: owns the open folders until the next folder is asked for or it
// is destroyed. Threads: one at a time (the upload task's upload lock).
#include "fileSync/TargetFolder.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class UploadFolderCache {
public:
    // The folder dir ("" for the root) below root, opened as TargetFolder
    // opens it; valid until the next call. Throws Exception as TargetFolder
    // does.
    const TargetFolder& open(const std::string& root, const std::string& dir);

private:
    struct Level {
        std::unique_ptr<TargetFolder> folder;
        // The component below the previous level; "" for the root.
        std::string name;
        dev_t device;
        ino_t inode;
    };
    bool rootInPlace() const;
    static Level levelOf(std::unique_ptr<TargetFolder> folder, const std::string& name);

    std::string mRoot;
    // The root first, then one level per component of the last folder.
    std::vector<Level> mLevels;
};
