/*
 * Walks a share through a chain of iterators, one for each open folder level, each reading one
 * directory and handing deeper entries up through next(). The match result of a folder is passed
 * to the iterator of its subfolder, so rules are evaluated again only where the result asks for
 * it. The time of the last stop check travels down and back up the chain, and a stop found at any
 * level ends all of them.
 */
#include "libcloudBackup/backupSets/FilterFilesIterator.h"

#include "common/LocalFS.h"
#include "common/LocalFilesIterator.h"
#include "common/Uptime.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/BackupSetsMatcher.h"
#include "libcloudBackup/backupSets/FilterRule.h"

namespace {

const unsigned kStopCheckSeconds = 3;

// The walk reads types, sizes and times; of the attributes only the stub
// marks, by which it passes over stubbed folders.
LocalFilesIterator* listFolder(File* folder, NetworkSharesHandler* handler) {
    // The caller takes ownership; both constructors store the listing in mDirIterator.
    LocalFilesIterator* listing = folder->getFileSystem()->list(folder->getRelFileName(), handler, false);
    listing->setXattrReading(FSUtils::XATTR_STUB_MARKS);
    return listing;
}

}  // namespace

FilterFilesIterator::FilterFilesIterator(File* folder, const std::string& shareName, DataSet includeTree,
                                         DataSet excludeTree, SyncProgCallback* callback,
                                         CloudTransaction* transaction, NetworkSharesHandler* sharesHandler)
    : mShareName(shareName),
      mDirIterator(listFolder(folder, sharesHandler)),
      mSharesHandler(sharesHandler),
      mProgressCallback(callback),
      mTopFolder(folder),
      mTransaction(transaction) {
    // Only the top iterator matches the share against the trees; nested ones receive a finished
    // result.
    BackupSetsMatcher::matchShare(shareName, includeTree, excludeTree, &mMatchResult);
}

// For a subfolder: mFirstCall is false because the parent iterator answers the folder itself, and
// lastStopCheck carries the interval on so that entering a folder does not restart it.
FilterFilesIterator::FilterFilesIterator(File* folder, const std::string& shareName,
                                         const BackupSetMatchResult& result, SyncProgCallback* callback,
                                         CloudTransaction* transaction, unsigned lastStopCheck,
                                         NetworkSharesHandler* sharesHandler)
    : mShareName(shareName),
      mDirIterator(listFolder(folder, sharesHandler)),
      mMatchResult(result),
      mSharesHandler(sharesHandler),
      mProgressCallback(callback),
      mLastStopCheck(lastStopCheck),
      mFirstCall(false),
      mTransaction(transaction) {}

FilterFilesIterator::~FilterFilesIterator() = default;

bool FilterFilesIterator::stopRequested() {
    const unsigned now = rs_uptime();
    // With the last check at 100, uptime 102 is too early and 103 asks the callback. A null
    // callback never stops the walk.
    if (now - mLastStopCheck < kStopCheckSeconds) return false;
    mLastStopCheck = now;
    if (!mProgressCallback || mProgressCallback->getSyncStatus() == 0) return false;
    BACKUP_TRACE("Seeding task has been stopped\n");
    mStopped = true;
    return true;
}

// Name of the directly enclosing folder: "docs/a" gives "a", "docs" gives "docs", and an entry at
// the top gives the share name.
std::string FilterFilesIterator::parentNameOf(const File& entry) const {
    const std::string& folder = entry.getRelFolder();
    if (folder.empty()) return mShareName;
    const size_t slash = folder.find_last_of('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

File* FilterFilesIterator::next() {
    if (mStopped) return nullptr;
    if (mFirstCall) {
        mFirstCall = false;
        // If the share itself is not selected and no children need checking, the folder is not
        // answered, but its listing is still read below.
        if (mMatchResult.shouldBackup || mMatchResult.needToCheckChildren) return mTopFolder;
    }
    // The open subfolder is emptied before this level reads on, which makes the walk depth-first.
    // Its stop flag and check time must be taken over before it is destroyed.
    if (mSubIterator) {
        if (File* file = mSubIterator->next()) return file;
        if (mSubIterator->mStopped) mStopped = true;
        mLastStopCheck = mSubIterator->mLastStopCheck;
        mSubIterator.reset();
        if (mStopped) return nullptr;
    }
    while (mDirIterator && mDirIterator->nextImpl()) {
        if (stopRequested()) return nullptr;
        File& entry = mDirIterator->getFile();
        const std::string parent = parentNameOf(entry);
        if (entry.getInfo().type != FSUtils::DIR_TYPE) {
            bool selected;
            // Rules are run against a file only when the folder's result calls for it; otherwise
            // all files here share the folder's answer, and no record is built. A file must match
            // the include side and not the exclude side.
            if (mMatchResult.shouldCheckFiles || mMatchResult.needToCheckChildren) {
                DataSet record(DataSet::OBJ, "File");
                createDataSetFile(&entry, record);
                selected =
                    BackupSetsMatcher::isFileInBackupSet(entry.getName(), parent, record, mMatchResult.includeMatch,
                                                         true) &&
                    !BackupSetsMatcher::isFileInBackupSet(entry.getName(), parent, record,
                                                          mMatchResult.excludeMatch, true);
            } else {
                selected = mMatchResult.shouldBackup;
            }
            if (!selected) continue;
            // Copied, because the listing's entry is not kept across its next step while the
            // caller may use the result until the next call.
            mCurrent = entry;
            return &mCurrent;
        }
        // Skips the folder together with everything below it.
        if (!entry.isBackupable()) continue;
        // Starts from this folder's result, so a subfolder inherits the decision unless its
        // children have to be checked one by one.
        BackupSetMatchResult copy = mMatchResult;
        if (mMatchResult.needToCheckChildren)
            BackupSetsMatcher::isInBackupSets(entry.getName(), parent, mMatchResult.includeMatch,
                                              mMatchResult.excludeMatch, false, &copy);
        // Prunes the whole subtree when neither the folder nor any descendant can be selected.
        if (!copy.shouldBackup && !copy.needToCheckChildren) continue;
        mCurrent = entry;
        // The nested iterator is opened on mCurrent, which stays untouched while it lives, since
        // next() draws from it first.
        mSubIterator = std::make_unique<FilterFilesIterator>(&mCurrent, mShareName, copy, mProgressCallback,
                                                             mTransaction, mLastStopCheck, mSharesHandler);
        return &mCurrent;
    }
    return nullptr;
}

void FilterFilesIterator::createDataSetFile(File* file, DataSet record) const {
    const std::string& name = file->getName();
    const std::string& folder = file->getRelFolder();
    record.setAttribute("FileName", DataSet(name.c_str()));
    // Path with the share in front: folder "docs" in share "public" gives "public/docs".
    record.setAttribute("PathName", DataSet((folder.empty() ? mShareName : mShareName + "/" + folder).c_str()));
    const size_t dot = name.find_last_of('.');
    // The text after the last dot: "a.tar.gz" gives "gz", and a name without a dot gives an empty
    // type.
    record.setAttribute("FileType", DataSet(dot == std::string::npos ? "" : name.substr(dot + 1).c_str()));
    // Size and date go through FilterRule's own helpers, so the record has the form its rules
    // compare.
    record.setAttribute("FileSize", DataSet(FilterRule::sizeInKB(file->getInfo().size)));
    record.setAttribute("LastModified", DataSet(FilterRule::dateText(file->getInfo().writeTime).c_str()));
}
