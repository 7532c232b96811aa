#pragma once
// The folders that one run's downloads write into under one root, kept
// open while consecutive files go to the same folder: a restore of many
// small files opens each folder once, not once per file. Only the most
// recent folder stays open, so a run holds at most one descriptor beyond
// those of its running downloads. Every folder is opened as TargetFolder
// opens it, never following a link.
// Any thread; a folder handed out stays open until its last holder lets go.
#include <memory>
#include <mutex>
#include <string>

class TargetFolder;

class TargetFolderCache {
public:
    explicit TargetFolderCache(std::string root);
    TargetFolderCache(const TargetFolderCache&) = delete;
    TargetFolderCache& operator=(const TargetFolderCache&) = delete;

    // The folder rel under the root, as TargetFolder(root, rel, create).
    std::shared_ptr<const TargetFolder> open(const std::string& rel, bool create);

private:
    const std::string mRoot;
    std::mutex mMutex;
    std::string mRel;
    std::shared_ptr<const TargetFolder> mFolder;
};
