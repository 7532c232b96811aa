#pragma once
// The backup scan's walk of one share: yields the selected regular files,
// symbolic links and folders in the cloud cache's row order (a folder's
// names in byte order, every name of a folder before anything below it, the
// sub-folders depth first in name order), deciding the selection folder by
// folder with the backup-set matcher. Holds one folder's names (and its
// descriptor) at a time; each entry is looked up once.
//
// Runs on the scan thread only. Owns the file system and the decision given
// to it; the transaction, shares handler and error sink are borrowed.
// nextImpl throws FilesIteratorFailedEx for a folder that cannot be opened
// or read (entry name empty) and for an entry whose information cannot be
// read for another reason than its absence (entry name set): the scan must
// then keep every cache row at or below it; VolumeNotMountedEx for a
// recorded mount point that is no longer mounted. A folder is read through a
// descriptor opened without following a link and only while it is still
// the folder that was listed (same device and inode): one swapped for a
// link or another folder meanwhile fails as unreadable, never read through
// the link and never taken as emptied. The walk goes on with the
// next entry on the following call. ScanInterruptedEx leaves nextImpl when the
// interruption test answers true.
#include "common/Exception.h"
#include "common/LocalFilesIterator.h"
#include "common/ScopedFd.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

// The scan thread was asked to end (the thread manager's interruption).
struct ScanInterruptedEx {};

// A selected folder that was recorded as a mount point and no longer is one.
class VolumeNotMountedEx : public FilesIteratorFailedEx {
public:
    explicit VolumeNotMountedEx(const std::string& folder)
        : FilesIteratorFailedEx("volume not mounted: " + folder, folder, "") {}
};

class CloudTransaction::FileSystemIterator : public LocalFilesIterator {
public:
    FileSystemIterator(LocalFS* fs, const std::string& shareName, BackupSetMatchResult* result,
                       CloudTransaction* transaction, NetworkSharesHandler* sharesHandler,
                       BackupIterProgCb* errorSink);
    ~FileSystemIterator() override;

    bool nextImpl() override;
    bool getNextFileForBackup();
    bool nextImplGet();

    // Whether the share's root folder held no entry at all.
    bool rootWasEmpty() const { return mRootWasEmpty; }
    void setInterruptCheck(std::function<bool()> check) { mInterrupted = std::move(check); }

private:
    struct FileSystemDirData {
        std::string mFolder;
        std::string mName;
        // The folder as it was listed.
        dev_t mDevice = 0;
        ino_t mInode = 0;
    };

    void listFolder(LocalFS* fs);
    // The names of the folder that dir was listed as; throws
    // FilesIteratorFailedEx when it cannot be read or is no longer that one.
    void listFolder(const FileSystemDirData& dir, const std::string& path);
    void interruptionPoint();

    std::string mShareName;
    CloudTransaction* mTransaction;
    std::map<std::string, std::unique_ptr<BackupSetMatchResult>> mFolderResults;
    std::deque<FileSystemDirData> mPendingFolders;
    std::deque<FileSystemDirData> mNewFolders;
    std::deque<std::string> mNames;
    std::unique_ptr<LocalFS> mFolderFS;
    // The folder being walked as it was listed, below the root; its entries
    // are looked up relative to it.
    ScopedFd mFolderFd;
    std::unique_ptr<LocalFS> mRootFS;
    std::unique_ptr<BackupSetMatchResult> mMatchResult;
    bool mEnd = false;
    NetworkSharesHandler* mSharesHandler;
    std::function<bool()> mInterrupted;
    bool mRootWasEmpty = false;
    // errno of the last entry whose information could not be read.
    int mInfoErrno = 0;
};
