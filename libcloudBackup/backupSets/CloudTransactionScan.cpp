// The backup scan: one merge pass per share over the cloud cache's rows and
// the walker's entries, both in tree order, writing each difference to a
// work list at once.
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/LocalFS.h"
#include "common/SystemLocalFS.h"
#include "common/Uptime.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/BackupIterProgCb.h"
#include "libcloudBackup/backupSets/BackupMountRecord.h"
#include "libcloudBackup/backupSets/BackupThreadManager.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/CloudTransactionFileSystemIterator.h"
#include "libcloudBackup/backupSets/PathCompare.h"
#include "libcloudBackup/backupSets/WorkListRecord.h"

#include <cstring>
#include <exception>
#include <set>

namespace {

// The test is "greater than", so a report falls due at the 1001st file since the last one. A count
// of exactly 1000 waits for the time limit below.
const int kReportEveryFiles = 1000;
const long long kReportEverySeconds = 3;

// Folder path, then name: the order of the cache's rows and of the walk.
int compareRecords(const CloudFile& a, const CloudFile& b) {
    // The merge in scanShare stands on this order. If the rows or the walk came in another one, a
    // row and an entry of the same path could pass each other and be written as one deletion and
    // one new file.
    const int folders = pathCompare(a.mFullPath.data(), static_cast<int>(a.mFullPath.size()), b.mFullPath.data(),
                                    static_cast<int>(b.mFullPath.size()));
    if (folders != 0) return folders;
    return a.mName.compare(b.mName);
}

// Builds the path in the form the work lists and KeptPaths use: folder "data/a" and name "b.txt"
// give "data/a/b.txt". A record with no folder part, as a share's own row, gives its bare name
// without a leading slash.
std::string cloudPathOf(const CloudFile& record) {
    return record.mFullPath.empty() ? record.mName : record.mFullPath + "/" + record.mName;
}

// Cloud paths whose rows this run must keep: what could not be read says
// nothing about whether it is gone.
class KeptPaths {
public:
    void add(const std::string& path) { mPaths.insert(path); }
    // Tells whether the path itself or a folder above it was added.
    bool covers(const std::string& path) const {
        if (mPaths.empty()) return false;
        // Cuts the path only at slashes. "data/a/b" is looked up as "data/a/b", "data/a" and
        // "data", so a kept "data/a" covers it but does not cover "data/ab". When no slash is
        // left, rfind gives npos, substr returns the whole path for one more lookup without
        // effect, and the loop ends. An index of 0 also ends it, before "at - 1" could wrap
        // around.
        for (size_t at = path.size();; at = path.rfind('/', at - 1)) {
            if (mPaths.count(path.substr(0, at))) return true;
            if (at == 0 || at == std::string::npos) return false;
        }
    }

private:
    std::set<std::string> mPaths;
};

}  // namespace

// ---- Work-list files

void CloudTransaction::createTempFiles(std::string folder) {
    // Tries the folder asked for first, then the cache folder of each share in turn, and stops at
    // the first that takes all the lists. Failures on the way are only logged; the caller gets an
    // exception once no candidate is left.
    BACKUP_TRACE("Create temp files for backup files list\n");
    if (!folder.empty()) {
        try {
            createTempFilesOnSelectedVolume(folder);
            return;
        } catch (const Exception&) {
            DlogFunc(DLOG_ERROR,
                     "Failed create temp files for Backup files list on path %s. Trying with the next available "
                     "volume",
                     folder.c_str());
        }
    }
    for (const auto& share : mShares) {
        // The device configuration share is passed over as a place for the lists, as is a share
        // without a cloud cache, which has no path to offer.
        if (share.first == kDeviceConfiguration || !share.second->mCloudCache) continue;
        folder = share.second->mCloudCache->getCloudCachePath();
        try {
            createTempFilesOnSelectedVolume(folder);
            return;
        } catch (const Exception&) {
            DlogFunc(DLOG_ERROR,
                     "Failed create temp files for Backup files list on path %s. Trying with the next available "
                     "volume",
                     folder.c_str());
        }
    }
    throw Exception("No storage volume is available for Backup");
}

void CloudTransaction::createTempFilesOnSelectedVolume(const std::string& folder) {
    try {
        // Streams and files of an earlier call or a failed attempt go first, since the members
        // below are about to be replaced.
        clearFileListsResources();
        mListsFS = std::make_unique<LocalFS>(folder, false);
        for (const char* name : {kDeleteListName, kCurrentListName, kNextListName})
            FSUtils::deleteFile((folder + "/" + name).c_str());
        mDeleteListFile = std::make_unique<File>(kDeleteListName, mListsFS.get());
        mCurrentListFile = std::make_unique<File>(kCurrentListName, mListsFS.get());
        mNextListFile = std::make_unique<File>(kNextListName, mListsFS.get());
        mNewListFile = std::make_unique<File>(kNewListName, mListsFS.get());
        File* files[] = {mDeleteListFile.get(), mCurrentListFile.get(), mNextListFile.get(), mNewListFile.get()};
        // Opening each file for writing and closing it makes sure it exists before its reading end
        // is opened below. The scan thread opens its own writing ends later, in threadScanFiles.
        for (File* file : files) {
            std::unique_ptr<FileOutputStream> out(file->getOutputFile("w+"));
            out->close();
        }
        std::unique_ptr<InputStream>* ends[] = {&mDeleteListIn, &mCurrentListIn, &mNextListIn, &mNewListIn};
        for (int i = 0; i < 4; ++i) {
            ends[i]->reset(files[i]->getInputFile());
            if (!*ends[i]) throw Exception("Failed to open input file " + files[i]->getFullFileName());
        }
        // The counters and both flags are shared with the threads that wait on mListsCondition, so
        // they are reset together under the mutex, and only once all four reading ends are open.
        std::lock_guard<std::mutex> lock(mListsMutex);
        mDeleteListCount = mCurrentListCount = mNextListCount = mNewListCount = 0;
        mScanFinished = false;
        mUploadsAllowed = false;
    } catch (...) {
        // Drops a half-built set, so that createTempFiles can start afresh on the next volume. The
        // rethrow is what tells it to go on.
        clearFileListsResources();
        throw;
    }
}

// Appends one path to a work list and counts it. The stream may be null, as it is when the scan
// runs without list files; the path is then only counted.
void CloudTransaction::writeListLine(OutputStream* out, const std::string& path, uint64_t& counter, bool wake) {
    {
        std::lock_guard<std::mutex> lock(mListsMutex);
        // Record and counter change under one lock, so a thread holding the mutex finds them in
        // step. The record goes first: if writing throws, the line is not counted.
        if (out) writeWorkListRecord(*out, path);
        ++counter;
    }
    // Notified after the lock is released, so a woken thread does not run straight into a mutex
    // still held here.
    if (wake) mListsCondition.notify_all();
}

// Called by scanShare when a share's rows are used up, from which point that share adds no more
// deletions. Repeated calls do no harm, and nothing in the scan takes the permission back.
void CloudTransaction::allowUploads() {
    {
        std::lock_guard<std::mutex> lock(mListsMutex);
        mUploadsAllowed = true;
    }
    mListsCondition.notify_all();
}

// ---- Scan thread

void CloudTransaction::threadScanFiles(BackupThreadManager* manager, DataSet fileTypes,
                                       NetworkSharesHandler* sharesHandler) {
    std::unique_ptr<FileOutputStream> lists[4];
    try {
        // Without list files the four streams stay null and the scan still runs, because
        // writeListLine accepts a null stream.
        if (mDeleteListFile) {
            File* files[] = {mDeleteListFile.get(), mCurrentListFile.get(), mNextListFile.get(), mNewListFile.get()};
            for (int i = 0; i < 4; ++i) lists[i].reset(files[i]->getOutputFile("w+"));
        }
        const eRSSyncStatus status = prepareFilesForBackup(manager, fileTypes, lists[0].get(), lists[1].get(),
                                                           lists[2].get(), lists[3].get(), sharesHandler);
        if (manager) manager->setThreadFinished(status, "", false);
    } catch (...) {
        // Nothing may leave the thread function from the scan itself, so whatever was thrown is
        // sorted here by kind. Each branch ends in handleScanFilesException, because threads
        // waiting for list lines would otherwise not learn that no more will come.
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.is<ScanInterruptedEx>()) {
            DlogFunc(DLOG_INFO, "threadScanFiles interrupted");
            handleScanFilesException(manager, "scan files interrupted");
        } else if (failure.isException()) {
            DlogFunc(DLOG_WARNING, "threadScanFiles caught Exception %s", failure.message().c_str());
            handleScanFilesException(manager, failure.message());
        } else if (failure.is<std::exception>()) {
            DlogFunc(DLOG_ERROR, "threadScanFiles: Uncaught exception %s", failure.what().c_str());
            handleScanFilesException(manager, failure.what());
        } else {
            DlogFunc(DLOG_ERROR, "threadScanFiles: Uncaught exception of unknown type");
            handleScanFilesException(manager, "unknown error");
        }
    }
    // Reached after success and failure alike. Each close has its own try block, so one list that
    // fails to close does not keep the others open.
    for (auto& list : lists) {
        try {
            if (list) list->close();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "threadScanFiles: closing a work list failed: %s", e.what());
        }
    }
}

// Ends a failed scan for everyone who depends on it: the waiting threads, the file sync and the
// manager, of which the last two may be null. Both are called with mListsMutex held, so neither
// call may lead back to taking it: std::mutex is not recursive, and the thread would block on
// itself.
void CloudTransaction::handleScanFilesException(BackupThreadManager* manager, const std::string& message) {
    std::unique_lock<std::mutex> lock(mListsMutex);
    mScanFinished = true;
    mListsCondition.notify_all();
    if (mFileSync) mFileSync->setUploadFinished();
    if (manager) manager->setThreadFinished(RS_SYNC_FAILED, message, false);
}

// Decides whether a status other than RS_SYNC_OK ends the scan. The manager may overrule it, and
// the scan then goes on; without a manager such a status stops it. On true the scan is already
// marked finished and the waiting threads are woken, so the caller has only to return the status.
bool CloudTransaction::stopScanIfRequired(const eRSSyncStatus& status, BackupThreadManager* manager) {
    if (status == RS_SYNC_OK) return false;
    if (manager && !manager->shouldStopScan()) return false;
    DlogFunc(DLOG_INFO, "prepareFilesForBackup: backup has been stopped");
    {
        std::lock_guard<std::mutex> lock(mListsMutex);
        mScanFinished = true;
    }
    mListsCondition.notify_all();
    return true;
}

eRSSyncStatus CloudTransaction::prepareFilesForBackup(BackupThreadManager* manager, DataSet fileTypes,
                                                      OutputStream* deleteList, OutputStream* currentList,
                                                      OutputStream* nextList, OutputStream* newList,
                                                      NetworkSharesHandler* sharesHandler) {
    BACKUP_TRACE("prepareFilesForBackup: Check files for backup\n");
    if (!(fileTypes == DataSet::NullDataSet)) {
        // A type without a value is recorded as an empty string, since building a std::string from
        // a null pointer is undefined.
        for (DataSet::Iterator it = fileTypes.begin(); !it.atEnd(); ++it) {
            const char* value = (*it).value();
            const std::string type = value ? value : "";
            mFileTypes.push_back(type);
            BACKUP_TRACE("prepareFilesForBackup : add file type %s\n", type.c_str());
        }
    }
    NodeMatch include, exclude;
    if (!(mIncludeTree == DataSet::NullDataSet)) include.push_back(mIncludeTree);
    if (!(mExcludeTree == DataSet::NullDataSet)) exclude.push_back(mExcludeTree);
    // The root is matched once, and scanShare refines a copy of this result for each share. An
    // absent tree leaves its list empty.
    BackupSetMatchResult rootResult;
    BackupSetsMatcher::isInBackupSets("root", "", include, exclude, true, &rootResult);
    BackupIterProgCb errorSink(manager, mProgressCallback, mTransactionId);
    OutputStream* lists[4] = {deleteList, currentList, nextList, newList};
    // Must exist before the first share is scanned: scanShare asks it whether a selected folder is
    // still mounted.
    mMountRecord = std::make_unique<BackupMountRecord>(BackupMountRecord::defaultFile());

    for (auto& entry : mShares) {
        const std::string& shareName = entry.first;
        try {
            // Tells the two kinds of return apart. True means the scan was stopped and the status
            // is the answer for the whole run; false means this share is done and the next one
            // follows.
            bool answered = false;
            const eRSSyncStatus status = scanShare(manager, shareName, *entry.second, rootResult,
                                                   mProgressCallback ? &errorSink : nullptr, sharesHandler, lists,
                                                   answered);
            if (answered) return status;
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "prepareFilesForBackup: Failed with error %s for share: %s", e.what(),
                     shareName.c_str());
            // A failed share is noted and the loop goes on with the next. ScanInterruptedEx is not
            // derived from Exception, so it passes this handler and ends the whole scan in
            // threadScanFiles.
            mFailedShareScans.emplace(shareName, e.what());
        }
    }
    mMountRecord->save([this](const std::string& path) { return isFolderSelected(path); });

    eRSSyncStatus status = RS_SYNC_OK;
    // Reports the remainder gathered since the last periodic report, then the final totals. The
    // answer to the second call can still stop the run.
    if (mProgressCallback) {
        mProgressCallback->updateTotal("Analyzing local files", mFilesSinceReport, mBytesSinceReport,
                                       RUN_PHASE_ANALYZING_LOCAL);
        mFilesSinceReport = 0;
        mBytesSinceReport = 0;
        status = static_cast<eRSSyncStatus>(
            mProgressCallback->updateChanged("Backing up files", mFilesListed, mBytesListed, RUN_PHASE_BACKING_UP));
    }
    if (stopScanIfRequired(status, manager)) {
        BACKUP_TRACE("prepareFilesForBackup: backup has been stopped after scan completed\n");
        return status;
    }
    {
        // Uploads are allowed here as well because scanShare may never have got to allowUploads,
        // for instance when each share failed before its rows ended.
        std::lock_guard<std::mutex> lock(mListsMutex);
        mScanFinished = true;
        mUploadsAllowed = true;
    }
    mListsCondition.notify_all();
    if (mProgressCallback) mProgressCallback->setUpdatedTotal();
    return RS_SYNC_OK;
}

eRSSyncStatus CloudTransaction::scanShare(BackupThreadManager* manager, const std::string& shareName,
                                          LocalFSMapVal& share, const BackupSetMatchResult& rootResult,
                                          BackupIterProgCb* errorSink, NetworkSharesHandler* sharesHandler,
                                          OutputStream* lists[4], bool& answered) {
    OutputStream* deleteList = lists[0];
    OutputStream* currentList = lists[1];
    OutputStream* nextList = lists[2];
    OutputStream* newList = lists[3];
    BACKUP_TRACE("prepareFilesForBackup: Read files in share '%s'\n", shareName.c_str());
    // The share starts from the root's decision and is matched on its own only if the root's
    // result depends on its children. The device configuration is selected whatever the trees say.
    BackupSetMatchResult shareResult = rootResult;
    if (rootResult.needToCheckChildren)
        BackupSetsMatcher::isInBackupSets(shareName, "root", rootResult.includeMatch, rootResult.excludeMatch, false,
                                          &shareResult);
    if (shareName == kDeviceConfiguration) shareResult.shouldBackup = true;
    CloudCacheDB* cache = share.mCloudCache;
    if (!cache) throw Exception("The share has no cloud cache");

    // Looks for the share's own row at the top level of the cache. Together with the selection it
    // decides whether the share folder itself must be added, deleted or left alone.
    bool present = false;
    {
        std::unique_ptr<::CloudCacheIterator> top = cache->list("", false);
        while (top->nextImpl())
            if (top->getCloudFile()->mName == shareName) {
                present = true;
                break;
            }
    }
    const bool selected = shareResult.shouldBackup || shareResult.needToCheckChildren;
    if (!selected && !present) {
        BACKUP_TRACE("prepareFilesForBackup: skip share %s. Not marked for backup\n", shareName.c_str());
        return RS_SYNC_OK;
    }

    // The walker first: a root that cannot be listed fails the share before
    // any line of it is written.
    std::unique_ptr<FileSystemIterator> walker;
    // A share that is in the backup but no longer selected or checked gets no walker. The merge
    // below then sees rows without entries and treats them as deletions.
    if (shareResult.shouldBackup || shareResult.needToCheckChildren || shareResult.shouldCheckFiles) {
        const std::string root = share.mShareFS->getLocalFSPath();
        if (shareName != kDeviceConfiguration && !mMountRecord->checkSelectedFolder(root))
            throw Exception("Folder could not be opened (volume not mounted)");
        LocalFS* rootFS;
        if (shareName == kDeviceConfiguration) {
            const std::string name = share.mShareFS->getSystemName();
            rootFS = new SystemLocalFS(root.empty() ? name : root + "/" + name);
        } else {
            rootFS = new LocalFS(root, false);  // see the walker: no per-user check
        }
        // The walker takes ownership of the file system and of the copied decision; the handler
        // and the error sink stay with the caller.
        walker.reset(getFilesFromFileSystem(rootFS, shareName, new BackupSetMatchResult(shareResult), sharesHandler,
                                            errorSink));
        // Lets the walker leave a long search with ScanInterruptedEx instead of waiting for the
        // loop below to test. The manager is captured as a plain pointer and must outlive the
        // walker.
        if (manager) walker->setInterruptCheck([manager] { return manager->isInterrupted(); });
    }

    std::unique_ptr<::CloudCacheIterator> rows = cache->list(shareName, true);
    // The first row is fetched ahead of the loop because the check for an empty root needs to know
    // whether there is one. For that reason nextCloud starts as false.
    bool haveCloud = rows->nextImpl();
    unsigned long long cloudCount = haveCloud ? 1 : 0;
    // An empty root beside cloud rows is more likely a volume that is not
    // there than a user who emptied the share.
    if (walker && walker->rootWasEmpty() && haveCloud)
        throw Exception("Folder " + share.mShareFS->getLocalFSPath() + " is empty while the backup holds files");

    // The share's own row is handled here because the merge covers only what lies below it. Both
    // lines come after the checks above, so a share that fails them leaves nothing in the lists.
    if (selected && !present) writeListLine(currentList, shareName, mCurrentListCount, true);
    if (!selected && present) writeListLine(deleteList, shareName, mDeleteListCount, true);

    const std::string root = share.mShareFS->getLocalFSPath();
    KeptPaths kept;
    CloudFile local;
    bool haveLocal = false;
    bool nextCloud = false;  // the first row is already taken
    bool nextLocal = true;
    unsigned long long localCount = 0;

    // Each round compares the current row with the current entry and moves on whichever was used.
    // With rows a, c, d and entries a, b, d in one folder: a meets a; b sorts before c and is new;
    // c sorts before d and is deleted; d meets d. The loop ends when both sides are used up.
    for (;;) {
        eRSSyncStatus status = mProgressCallback ? mProgressCallback->getSyncStatus() : RS_SYNC_OK;
        if (stopScanIfRequired(status, manager)) {
            answered = true;
            return status;
        }
        if (manager && manager->isInterrupted()) throw ScanInterruptedEx();
        if (nextCloud) {
            haveCloud = rows->nextImpl();
            if (haveCloud) ++cloudCount;
        }
        if (walker && nextLocal) {
            haveLocal = false;
            // Repeats until an entry can be compared or the walk ends, which leaves haveLocal
            // false. Failed paths are added to kept before the next entry is compared, so the rows
            // of a failed folder, which sort before that entry, already find it there.
            for (;;) {
                try {
                    if (!walker->nextImpl()) break;
                } catch (const FilesIteratorFailedEx& e) {
                    // Turns the local path into a cloud path. With share "data" at "/vol/data", a
                    // failure in folder "/vol/data/a" gives "data/a", with the name "x" also set
                    // it gives "data/a/x", and a failure of the root itself gives "data", which
                    // covers the whole share.
                    std::string rel = e.getFolder();
                    rel = rel.compare(0, root.size(), root) == 0 ? rel.substr(root.size()) : rel;
                    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
                    std::string path = rel.empty() ? shareName : shareName + "/" + rel;
                    if (!e.getName().empty()) path += "/" + e.getName();
                    kept.add(path);
                    DlogFunc(DLOG_WARNING, "prepareFilesForBackup: keeping the backup of %s: %s", path.c_str(),
                             e.what());
                    const bool unmounted = dynamic_cast<const VolumeNotMountedEx*>(&e) != nullptr;
                    if (errorSink)
                        errorSink->onFileError(e.getName(), e.getFolder(),
                                               unmounted ? "volume not mounted" : "No permissions");
                    // The walk can be resumed after this exception, so one unreadable entry does
                    // not cost the rest of the share.
                    continue;
                }
                const std::string full = walker->getFile().getFullFileName();
                if (full.compare(0, root.size(), root) != 0) {
                    DlogFunc(DLOG_ERROR, "Didn't handle file %s", full.c_str());
                    continue;
                }
                // For share "data" at "/vol/data", the entry "/vol/data/a/x" becomes "a/x" and
                // then "data/a/x", the form of the cache's paths.
                std::string rel = full.substr(root.size());
                if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
                const std::string path = shareName + "/" + rel;
                // The walk read the entry: a vanished or unreadable one never
                // reaches here. What is of no known share says nothing about
                // what is gone.
                if (!createCloudFile(path, local, walker->getFile().getInfo())) {
                    kept.add(path);
                    continue;
                }
                haveLocal = true;
                ++localCount;
                // Folders are left out of the progress counts but still take part in the merge.
                if (local.mFileInfo.type != FSUtils::DIR_TYPE) {
                    ++mFilesSinceReport;
                    mBytesSinceReport += static_cast<long long>(local.mFileInfo.size);
                }
                if (shareName == kDeviceConfiguration && mProgressCallback) mProgressCallback->updateSystemFiles(1);
                break;
            }
        }
        const CloudFile* cloud = haveCloud ? rows->getCloudFile() : nullptr;
        if (!cloud) {
            // The flag belongs to the transaction, so the line is traced for the first share whose
            // rows end and not for later ones.
            if (!mFirstCloudEndLogged) {
                mFirstCloudEndLogged = true;
                BACKUP_TRACE("prepareFilesForBackup: Finished handling %llu cloud files on share %s\n", cloudCount,
                             shareName.c_str());
            }
            allowUploads();
            // With the rows used up, the loop goes on for as long as entries remain; these all
            // turn out to be new.
            if (!haveLocal) break;
        }

        if (mProgressCallback) {
            const long long now = rs_uptime();
            // A report is due after more than 1000 files, after three seconds, or at once if none
            // was made yet, which a last report time of 0 stands for.
            if (mFilesSinceReport > kReportEveryFiles || now - mLastReport >= kReportEverySeconds ||
                mLastReport == 0) {
                mLastReport = now;
                // updateTotal is given only what was found since the last report, hence the reset
                // below, while updateChanged is given the running totals of what was listed.
                status = static_cast<eRSSyncStatus>(mProgressCallback->updateTotal(
                    "Analyzing local files", mFilesSinceReport, mBytesSinceReport, RUN_PHASE_ANALYZING_LOCAL));
                if (stopScanIfRequired(status, manager)) {
                    answered = true;
                    return status;
                }
                mProgressCallback->updateChanged("Analyzing local files", mFilesListed, mBytesListed,
                                                 RUN_PHASE_ANALYZING_LOCAL);
                mFilesSinceReport = 0;
                mBytesSinceReport = 0;
            }
        }

        // Zero also stands for "one side is missing", so the branches below test for both sides
        // before they trust it.
        const int order = cloud && haveLocal ? compareRecords(*cloud, local) : 0;
        if (cloud && haveLocal && order == 0) {
            // Equal checksums mean nothing is written for the pair. On a difference the size picks
            // the list: a row of 100 bytes against an entry of 250 goes to the next list, against
            // one of 100 or 40 to the current list. Only the latter wakes the waiting threads.
            if (cloud->mMd5 != local.mMd5) {
                const std::string path = cloudPathOf(local);
                if (cloud->mSize < local.mSize) writeListLine(nextList, path, mNextListCount, false);
                else writeListLine(currentList, path, mCurrentListCount, true);
                mBytesListed += local.mSize;
                if (local.mFileInfo.type != FSUtils::DIR_TYPE) ++mFilesListed;
            }
            nextCloud = true;
            nextLocal = true;
        } else if (cloud && (!haveLocal || order < 0)) {
            const std::string path = cloudPathOf(*cloud);
            // A row without an entry is deleted only if this run may delete and nothing at or
            // above its path failed to be read. Otherwise the row is passed over and its backup
            // stays.
            if (!mNoDeletions && !kept.covers(path)) writeListLine(deleteList, path, mDeleteListCount, true);
            nextCloud = true;
            // The entry is kept for the next row, as it sorts after this one. Once the walk has
            // ended, this also keeps the walker from being asked again.
            nextLocal = false;
        } else {
            // The entry sorts before the current row or no row is left, so the cache does not know
            // it.
            writeListLine(newList, cloudPathOf(local), mNewListCount, true);
            mBytesListed += local.mSize;
            if (local.mFileInfo.type != FSUtils::DIR_TYPE) ++mFilesListed;
            // The row still waits for its entry. After the last row this also avoids reading past
            // the end of the cache's list.
            nextCloud = false;
            nextLocal = true;
        }
    }
    BACKUP_TRACE("prepareFilesForBackup: Scan finished on share %s, handled %llu cloud files and %llu local files\n",
                 shareName.c_str(), cloudCount, localCount);
    return RS_SYNC_OK;
}
