#pragma once
// A depth-first walk over the files and folders of one share that the
// include and exclude trees select (the seeding task and the backup-quota
// calculation use it); a folder is answered before its contents, also when
// only some of its descendants may be selected. Asks the callback every 3
// seconds (uptime clock) whether the run was stopped; once stopped it answers
// none. One thread; the folder, callback, transaction and handler are
// borrowed and must outlive it. A folder that cannot be read throws
// FilesIteratorFailedEx from next().
#include "common/File.h"
#include "libcloudBackup/backupSets/BackupSetMatchResult.h"

#include <memory>
#include <string>

class CloudTransaction;
class LocalFilesIterator;
class NetworkSharesHandler;
class SyncProgCallback;

class FilterFilesIterator {
public:
    FilterFilesIterator(File* folder, const std::string& shareName, DataSet includeTree, DataSet excludeTree,
                        SyncProgCallback* callback, CloudTransaction* transaction,
                        NetworkSharesHandler* sharesHandler);
    FilterFilesIterator(File* folder, const std::string& shareName, const BackupSetMatchResult& result,
                        SyncProgCallback* callback, CloudTransaction* transaction, unsigned lastStopCheck,
                        NetworkSharesHandler* sharesHandler);
    ~FilterFilesIterator();
    FilterFilesIterator(const FilterFilesIterator&) = delete;
    FilterFilesIterator& operator=(const FilterFilesIterator&) = delete;

    // The next selected entry, owned by the iterator and valid until the
    // next call; null at the end.
    File* next();
    // The "File" record that filter rules read.
    void createDataSetFile(File* file, DataSet record) const;

private:
    bool stopRequested();
    std::string parentNameOf(const File& entry) const;

    std::string mShareName;
    std::unique_ptr<LocalFilesIterator> mDirIterator;
    std::unique_ptr<FilterFilesIterator> mSubIterator;
    BackupSetMatchResult mMatchResult;
    NetworkSharesHandler* mSharesHandler;
    SyncProgCallback* mProgressCallback;
    unsigned mLastStopCheck = 0;
    bool mStopped = false;
    bool mFirstCall = true;
    File* mTopFolder = nullptr;
    CloudTransaction* mTransaction;
    File mCurrent;
};
