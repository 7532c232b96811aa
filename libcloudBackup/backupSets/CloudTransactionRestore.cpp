// The restore driver of a transaction: the rows of each volume's restore
// cache mapped below the restore target, folders recreated with their
// attributes, files handed to the download handler through a feed that
// reads their maps (and small files' chunks) ahead in batches.
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/MsgCode.h"
#include "common/FSUtils.h"
#include "common/LocalFS.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSyncStatistics.h"
#include "fileSync/SyncProgCallback.h"
#include "fileSync/TargetFolder.h"
#include "fileSync/TargetFolderCache.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/RestoreDownloadHandler.h"
#include "libcloudBackup/backupSets/RestoreFeed.h"
#include "libcloudBackup/backupSets/RestorePath.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Where one share's rows go: the anchored target and the file systems the
// downloads write through. A share whose target could not be anchored has
// no anchor and its rows fail.
struct RestoreTarget {
    std::unique_ptr<RestoreAnchor> anchor;
    std::unique_ptr<LocalFS> fs;
    std::unique_ptr<LocalFS> workFS;
    // The folder the downloads write into, kept open from file to file.
    std::unique_ptr<TargetFolderCache> tempFolders;
    std::unique_ptr<Exception> failure;
};

bool hasAdditionalAttributes(const FSUtils::FileInfo& info) {
    return !info.additionalAttr.empty() && info.additionalAttr.compare(0, 4, "none") != 0;
}

// The folder's time is set once its entries are in place (the end of the
// pass), where a refusal is a warning: the folder and what it holds are there.
// So is an owner refused to an agent that may give files away: false then.
bool restoreFolder(const TargetFolder& folder, const CloudFile& row, bool extendedAttributes) {
    const FSUtils::FileInfo& info = row.mFileInfo;
    const int error = info.mode != 0 ? folder.setOwnPermissions(info.mode, info.uid, info.gid) : 0;
    if (error != 0 && error != EPERM)
        throw Exception("Failed to set the attributes of folder " + row.getFileFullName(), std::strerror(error));
    if (error == EPERM)
        DlogFunc(DLOG_ERROR, "Restore: could not set the owner of folder %s: %s\n", row.getFileFullName().c_str(),
                 std::strerror(error));
    if (!extendedAttributes || !hasAdditionalAttributes(info)) return error == 0;
    // Through the open folder, so that no link can redirect the calls.
    const std::string bound = folder.boundPath();
    FSUtils::FileInfo current;
    FSUtils::getFileAllAdditionalAttr(bound.c_str(), current);
    const std::string want = StringUtils::base64Decode(info.additionalAttr);
    if (want != StringUtils::base64Decode(current.additionalAttr))
        FSUtils::setFileAdditionalAttr(bound.c_str(), want.data(), want.size(), false);
    return error == 0;
}

}  // namespace

int CloudTransaction::getFilesFromCloud(CloudFolder* folder, FileSync* fileSync, SyncProgCallback* progress,
                                        int* skipped, int* failed, const RestoreDestination& destination,
                                        int restoreThreads) {
    long long totalSize = 0;
    long long totalCount = 0;
    for (const auto& entry : mVolumeCaches) {
        try {
            long long size = 0;
            int count = 0;
            entry.second->getRestoredFilesDetails(size, count);
            totalSize += size;
            totalCount += count;
        } catch (const IOException& e) {
            throw IOException("Failed downloading files", e);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "getFilesFromCloud: failed with exception %s\n", e.getFullText().c_str());
        }
    }
    if (progress) {
        const int rc = progress->updateChanged("Restoring files", totalCount, totalSize, RUN_PHASE_RESTORING);
        if (rc != 0) return rc;
    }
    for (const auto& entry : mVolumeCaches) {
        try {
            const int rc = getCacheFilesFromCloud(entry.second, folder, fileSync, progress, skipped, failed,
                                                  destination, restoreThreads);
            if (rc != 0) return rc;
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            if (failure.kind() == CaughtFailure::Kind::Connection)
                throw IOException("Failed downloading files", failure.asException());
            if (!failure.isException()) failure.rethrow();
            if (failure.kind() == CaughtFailure::Kind::Refused) {
                if (refusesRun(failure.code()))
                    throw MsgException(failure.code(), "Failed downloading file: " + failure.fullText());
                DlogFunc(DLOG_ERROR, "getFilesFromCloud: failed with MsgException %s\n", failure.fullText().c_str());
            } else {
                DlogFunc(DLOG_ERROR, "getFilesFromCloud: failed with exception %s\n", failure.fullText().c_str());
            }
        }
    }
    return 0;
}

int CloudTransaction::getCacheFilesFromCloud(CloudCacheDB* cache, CloudFolder* folder, FileSync* fileSync,
                                             SyncProgCallback* progress, int* skipped, int* failed,
                                             const RestoreDestination& destination, int restoreThreads) {
    std::unique_ptr<::CloudCacheIterator> rows = cache->listRestoreFiles();
    std::string skipPath = destination.skipPath;
    if (skipPath.compare(0, 5, "/root") == 0) skipPath.erase(0, 5);
    // Declared before the handler: its downloads write through these until
    // the handler has stopped them.
    std::map<std::string, RestoreTarget, case_insensitive_less> targets;
    DownloadCounter counter{failed, skipped, &mNotRestored, &mFilesWithoutAttributes};
    // A folder's time changes with every entry restored into it: it is set
    // once the pass has put everything there.
    struct FolderTime {
        std::string share;
        std::string rel;
        long long time;
    };
    std::vector<FolderTime> folderTimes;
    RestoreDownloadHandler handler(this, &counter, progress, getJob(), restoreThreads);
    RestoreFeed feed(handler, *fileSync, *folder, mTransactionId, destination.mode);

    const auto fail = [&](const CloudFile& row, const Exception& failure) {
        const std::string& text = failure.getFullText();
        DlogFunc(DLOG_ERROR, "Restore of %s failed: %s\n", row.getFileFullName().c_str(), text.c_str());
        if (failed) ++*failed;
        mNotRestored.count(failure, row.mFileInfo.type == FSUtils::DIR_TYPE ? RestoreFailures::Entry::Folder
                                                                            : RestoreFailures::Entry::File);
        if (progress)
            progress->fileEnded(getJob(), row.mName, row.mPath, tDateTime(0), RS_SYNC_FAILED, text,
                                FileSyncStatistics::dummyFileSyncStatistics, row.mIsNew);
    };

    while (rows->nextImpl()) {
        CloudFile& row = *rows->getCloudFile();
        RestorePath::Mapping mapping;
        const RestorePath::Result placed =
            RestorePath::map(destination.rootFolder, skipPath, row.mPath, row.mName, mapping);
        if (placed == RestorePath::PASSED_OVER) continue;
        if (placed == RestorePath::REFUSED) {
            fail(row, Exception("Invalid restore path"));
            continue;
        }
        LocalFSMapVal* share = getLocalFSByCloudName(mapping.share);
        if (!share) {
            DlogFunc(DLOG_ERROR, "Failed to find the local share %s\n", mapping.share.c_str());
            continue;
        }
        auto found = targets.find(mapping.share);
        if (found == targets.end()) {
            RestoreTarget target;
            const std::string root = share->mShareFS->getLocalFSPath();
            try {
                target.anchor = std::make_unique<RestoreAnchor>(root, mapping.targetPath);
                target.fs = std::make_unique<LocalFS>(target.anchor->base(), true);
                // A share that is its own work folder keeps temporary files
                // beside their targets, below the anchor too.
                if (share->mWorkFS->getLocalFSPath() != root)
                    target.workFS = std::make_unique<LocalFS>(share->mWorkFS->getLocalFSPath(), true);
                LocalFS& temp = target.workFS ? *target.workFS : *target.fs;
                target.tempFolders = std::make_unique<TargetFolderCache>(temp.getLocalFSPath());
            } catch (const Exception& e) {
                target.anchor.reset();
                target.failure = std::make_unique<Exception>(e);
            }
            found = targets.emplace(mapping.share, std::move(target)).first;
        }
        RestoreTarget& target = found->second;
        if (!target.anchor) {
            fail(row, *target.failure);
            continue;
        }
        const std::string rel = target.anchor->relative(mapping);
        if (row.mFileInfo.type == FSUtils::DIR_TYPE) {
            try {
                std::unique_ptr<TargetFolder> made = target.anchor->openFolder(rel);
                if (!restoreFolder(*made, row, mExtendedAttributes)) ++mFoldersWithoutAttributes;
                folderTimes.push_back({mapping.share, rel, row.mFileInfo.writeTime});
            } catch (const Exception& e) {
                fail(row, e);
            }
            continue;
        }
        if (const int status = handler.endIfStopped()) {
            DlogFunc(DLOG_DEBUG, "Restore has been stopped, rc=%d\n", status);
            return status;
        }
        if (rel.empty()) {
            fail(row, Exception("Invalid restore path"));
            continue;
        }
        LocalFS* workFS = target.workFS ? target.workFS.get() : target.fs.get();
        std::unique_ptr<DownloadFileTask> task = DownloadFileTask::buildRestoreDownloadTask(
            fileSync, FileDownload{folder, rel, &row, nullptr, target.fs.get(), workFS, mTransactionId,
                                   destination.mode, mExtendedAttributes, nullptr, nullptr, target.tempFolders.get()},
            progress);
        if (feed.add(std::move(task))) return feed.stopCode();
    }
    if (feed.flush()) return feed.stopCode();
    const int rc = handler.waitForAllTasks();
    if (rc != 0) return rc;
    for (const FolderTime& folderTime : folderTimes) {
        int error = 0;
        try {
            error = targets.at(folderTime.share).anchor->openFolder(folderTime.rel)->setOwnModifiedTime(folderTime.time);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Restore: the folder %s is gone: %s\n", folderTime.rel.c_str(), e.getFullText().c_str());
            error = ENOENT;
        }
        if (error != 0) {
            DlogFunc(DLOG_ERROR, "Restore: could not set the time of folder %s: %s\n", folderTime.rel.c_str(),
                     std::strerror(error));
            ++mFoldersWithoutTime;
        }
    }
    return 0;
}
