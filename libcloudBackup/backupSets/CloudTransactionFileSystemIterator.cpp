/*
 * Walks one share depth first and hands out, one at a time, the files, links and folders that its
 * backup sets select. The constructor lists the root; after that nextImpl pulls names from mNames,
 * and getNextFileForBackup reads and matches each one. A selected folder goes to mNewFolders with
 * its match result in mFolderResults, and is listed only once the current folder's names are used
 * up. Failures surface as exceptions, and since names and folders leave their queues before they
 * are processed, a further call goes on behind the one that failed.
 */
#include "libcloudBackup/backupSets/CloudTransactionFileSystemIterator.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/LocalFS.h"
#include "common/NetworkSharesHandler.h"
#include "common/ScopedFd.h"
#include "common/SystemLocalFS.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/backupSets/BackupMountRecord.h"
#include "libcloudBackup/backupSets/BackupSetsMatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

const char kIteratorPrefix[] = "Files iterator failure: ";

// Cuts the leading prefix from the text so that only the reason goes into the exception built from
// it; a text without the prefix passes unchanged. The "- 1" leaves out the array's terminating
// zero.
std::string reasonOf(const FilesIteratorFailedEx& e) {
    const std::string text = e.what();
    return text.compare(0, sizeof(kIteratorPrefix) - 1, kIteratorPrefix) == 0 ? text.substr(sizeof(kIteratorPrefix) - 1)
                                                                              : text;
}

}  // namespace

// The caller owns the iterator. Construction already lists the share's root, so an unreadable root
// throws here and not at the first nextImpl.
CloudTransaction::FileSystemIterator* CloudTransaction::getFilesFromFileSystem(LocalFS* fs,
                                                                               const std::string& shareName,
                                                                               BackupSetMatchResult* result,
                                                                               NetworkSharesHandler* sharesHandler,
                                                                               BackupIterProgCb* errorSink) {
    return new FileSystemIterator(fs, shareName, result, this, sharesHandler, errorSink);
}

CloudTransaction::FileSystemIterator::FileSystemIterator(LocalFS* fs, const std::string& shareName,
                                                         BackupSetMatchResult* result, CloudTransaction* transaction,
                                                         NetworkSharesHandler* sharesHandler,
                                                         BackupIterProgCb*)
    : mShareName(shareName),
      mTransaction(transaction),
      mFolderFS(fs),
      mMatchResult(result),
      mSharesHandler(sharesHandler) {
    const std::string root = mFolderFS->getLocalFSPath();
    if (shareName == kDeviceConfiguration) {
        const std::string name = mFolderFS->getSystemName();
        mRootFS = std::make_unique<SystemLocalFS>(root.empty() ? name : root + "/" + name);
    } else {
        mRootFS = std::make_unique<LocalFS>(root, false);
    }
    listFolder(mFolderFS.get());
    // Has to be noted now, because the walk drains mNames and later refills it with the names of
    // subfolders.
    mRootWasEmpty = mNames.empty();
}

CloudTransaction::FileSystemIterator::~FileSystemIterator() = default;

void CloudTransaction::FileSystemIterator::interruptionPoint() {
    if (mInterrupted && mInterrupted()) throw ScanInterruptedEx();
}

void CloudTransaction::FileSystemIterator::listFolder(LocalFS* fs) {
    std::unique_ptr<LocalFilesIterator> listing(fs->list(mSharesHandler, mTransaction->extendedAttributes()));
    try {
        while (listing->nextImpl()) {
            mNames.push_back(listing->getFile().getName());
            interruptionPoint();
        }
    } catch (const FilesIteratorFailedEx& e) {
        // A listing broken part way holds an unknown part of the folder:
        // none of it is compared, the whole folder counts as unreadable.
        mNames.clear();
        throw FilesIteratorFailedEx(reasonOf(e), e.getFolder(), "");
    }
    // Sorting makes the order of the walk independent of the order in which the disk returns
    // entries.
    std::sort(mNames.begin(), mNames.end());
}

// Lists a folder below the root. The folder was seen earlier as an entry of its parent, so it may
// have changed since: O_NOFOLLOW refuses a link put in its place, and the device and inode
// comparison refuses another folder under the same name. mNames is empty on entry and stays so on
// every failure thrown for the folder.
void CloudTransaction::FileSystemIterator::listFolder(const FileSystemDirData& dir, const std::string& path) {
    ScopedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (folder.get() < 0 || ::fstat(folder.get(), &now) != 0) {
        char buffer[256];
        throw FilesIteratorFailedEx("Failed to open dir " + path + " - " + strerror_r(errno, buffer, sizeof buffer),
                                    path, "");
    }
    if (now.st_dev != dir.mDevice || now.st_ino != dir.mInode)
        throw FilesIteratorFailedEx("Folder " + path + " was replaced after it was listed", path, "");
    // The listing takes a descriptor of its own: closedir closes it.
    const int listed = ::dup(folder.get());
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) {
        if (listed >= 0) ::close(listed);
        throw FilesIteratorFailedEx("Failed to open dir " + path, path, "");
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, &::closedir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") mNames.push_back(name);
        interruptionPoint();
    }
    if (errno != 0) {
        // A listing broken part way holds an unknown part of the folder.
        char buffer[256];
        mNames.clear();
        throw FilesIteratorFailedEx("Failed to read next file in dir - " +
                                        std::string(strerror_r(errno, buffer, sizeof buffer)),
                                    path, "");
    }
    std::sort(mNames.begin(), mNames.end());
    // Kept open so that nextImplGet reads the entries relative to the very folder that was
    // checked, even if its path is replaced meanwhile.
    mFolderFd = std::move(folder);
}

// A false from getNextFileForBackup means either a skipped entry or the end of the walk. mEnd
// separates the two, so skipped entries are passed over here and never reach the caller.
bool CloudTransaction::FileSystemIterator::nextImpl() {
    for (;;) {
        const bool taken = getNextFileForBackup();
        interruptionPoint();
        if (taken || mEnd) return taken && !mEnd;
    }
}

// Takes the next name into mFile without matching it. The loop repeats because a folder just
// listed may be empty.
bool CloudTransaction::FileSystemIterator::nextImplGet() {
    while (mNames.empty()) {
        if (mPendingFolders.empty() && mNewFolders.empty()) {
            mEnd = true;
            return false;
        }
        if (!mNewFolders.empty()) {
            // New folders go in front, which finishes a subtree before its siblings: with c
            // pending and x and y found in a, the queue becomes a/x, a/y, c.
            mPendingFolders.insert(mPendingFolders.begin(), mNewFolders.begin(), mNewFolders.end());
            mNewFolders.clear();
        }
        const FileSystemDirData folder = mPendingFolders.front();
        mPendingFolders.pop_front();
        // Everything of the previous folder is dropped before anything below can throw, so a
        // failed folder never leaves its predecessor's descriptor or match result in use.
        mFolderFS.reset();
        mFolderFd = ScopedFd();
        mMatchResult.reset();
        const std::string path = folder.mFolder + "/" + folder.mName;
        auto found = mFolderResults.find(path);
        std::unique_ptr<BackupSetMatchResult> result;
        // Moving the result out leaves a null entry under the key, which marks the folder as
        // already taken up.
        if (found != mFolderResults.end()) result = std::move(found->second);
        if (mTransaction->mMountRecord && !mTransaction->mMountRecord->checkSelectedFolder(path))
            throw VolumeNotMountedEx(path);
        // The backup reads with the agent's own rights: a per-user access
        // check (no user is known here) would hide entries, and a hidden
        // entry would lose its cloud copy.
        mFolderFS = std::make_unique<LocalFS>(path, false);
        listFolder(folder, path);
        mMatchResult = std::move(result);
    }
    const std::string name = mNames.front();
    mNames.pop_front();
    const std::string folderPath = mFolderFS->getLocalFSPath();
    const std::string rootPath = mRootFS->getLocalFSPath();
    const std::string full = folderPath + "/" + name;
    // One look at the entry serves the whole run: the walk's choices, the
    // scan's record of it, and the folder's identity for its own listing.
    // Of the attributes only the stub marks matter here.
    FSUtils::FileInfo info;
    // The root was listed without a descriptor, so its entries are read by their full path; those
    // of other folders go through mFolderFd.
    const bool read = mFolderFd.get() >= 0
                          ? FSUtils::getFileInfoAt(mFolderFd.get(), name, full, info, FSUtils::XATTR_STUB_MARKS)
                          : FSUtils::getFileInfoAt(AT_FDCWD, full, full, info, FSUtils::XATTR_STUB_MARKS);
    // Saved at once, since later calls may overwrite errno and getNextFileForBackup decides by it.
    mInfoErrno = read ? 0 : errno;
    if (!read) info.type = FSUtils::NO_INFO;
    if (folderPath == rootPath) {
        mFile.setListed("", name, mFolderFS.get(), info);
    } else if (folderPath.compare(0, rootPath.size(), rootPath) == 0) {
        // With root /v/share and folder /v/share/a/b the rest is "/a/b", stored as "a/b".
        std::string rel = folderPath.substr(rootPath.size());
        if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
        mFile.setListed(rel, name, mRootFS.get(), info);
    } else {
        return false;
    }
    return true;
}

bool CloudTransaction::FileSystemIterator::getNextFileForBackup() {
    if (!nextImplGet()) return false;
    const std::string name = mFile.getName();
    const std::string rel = mFile.getRelFileName();
    const FSUtils::fileType type = mFile.getInfo().type;
    if (type == FSUtils::NO_INFO) {
        // Only an entry that is really gone may lose its cloud copy.
        if (mInfoErrno == ENOENT || mInfoErrno == ENOTDIR || mInfoErrno == 0) return false;
        char buffer[256];
        throw FilesIteratorFailedEx("Failed to read " + mFile.getFullFileName() + " - " +
                                        strerror_r(mInfoErrno, buffer, sizeof(buffer)),
                                    mFolderFS->getLocalFSPath(), name);
    }
    if (!mFile.isBackupable()) return false;
    if (!mMatchResult) return false;

    const std::string& relFolder = mFile.getRelFolder();
    const size_t slash = relFolder.rfind('/');
    // The name of the containing folder alone: "docs/2020" gives "2020", "docs" gives "docs", and
    // an entry of the root gets the share's name.
    const std::string parentName =
        relFolder.empty() ? mShareName : (slash == std::string::npos ? relFolder : relFolder.substr(slash + 1));

    if (type == FSUtils::FILE_TYPE || type == FSUtils::LINK_TYPE) {
        bool selected;
        // Three cases: file rules need the full record, and a matching exclusion overrides the
        // inclusion except for the configuration share; rules for children are matched by name;
        // otherwise the folder's own answer holds for all its files.
        if (mMatchResult->shouldCheckFiles) {
            DataSet record(DataSet::OBJ, "File");
            mTransaction->createDataSetFile(&mFile, mShareName, record);
            selected = BackupSetsMatcher::isFileInBackupSet(name, parentName, record, mMatchResult->includeMatch, true);
            if (selected && mShareName != kDeviceConfiguration &&
                BackupSetsMatcher::isFileInBackupSet(name, parentName, record, mMatchResult->excludeMatch, true))
                selected = false;
        } else if (mMatchResult->needToCheckChildren) {
            // Matching writes into the result it is given, so a copy keeps one file's answer from
            // reaching its siblings.
            BackupSetMatchResult copy = *mMatchResult;
            BackupSetsMatcher::isInBackupSets(name, parentName, copy.includeMatch, copy.excludeMatch, false, &copy);
            selected = copy.shouldBackup;
        } else {
            return mMatchResult->shouldBackup;
        }
        BACKUP_TRACE("isFileInBackupSet: file %s shouldBackupFile %d\n", rel.c_str(), selected ? 1 : 0);
        return selected;
    }
    if (type != FSUtils::DIR_TYPE) return false;

    // A subfolder starts with its parent's result, which stands unless children need checking. One
    // that is not selected itself is still handed out and walked when something below it may be.
    auto result = std::make_unique<BackupSetMatchResult>(*mMatchResult);
    if (mMatchResult->needToCheckChildren)
        BackupSetsMatcher::isInBackupSets(name, parentName, mMatchResult->includeMatch, mMatchResult->excludeMatch,
                                          false, result.get());
    if (!result->shouldBackup && !result->needToCheckChildren) return false;
    if (mSharesHandler && mSharesHandler->isNetworkMount(static_cast<long>(mFile.getInfo().dev))) {
        BACKUP_TRACE("Skipping network mount - %s\n", mFile.getFullFileName().c_str());
        return false;
    }
    const std::string folderPath = mFolderFS->getLocalFSPath();
    const FSUtils::FileInfo& listed = mFile.getInfo();
    // Device and inode come from the same look that chose the folder; listFolder later compares
    // them with what it opens.
    mNewFolders.push_back(
        {folderPath, name, static_cast<dev_t>(listed.dev), static_cast<ino_t>(listed.inode)});
    const std::string key = folderPath + "/" + name;
    auto found = mFolderResults.find(key);
    if (found == mFolderResults.end()) {
        mFolderResults.emplace(key, std::move(result));
    } else if (!found->second) {
        DlogFunc(DLOG_WARNING, "getNextFileForBackup: leaving a NULL set for file: %s", name.c_str());
    }
    return true;
}
