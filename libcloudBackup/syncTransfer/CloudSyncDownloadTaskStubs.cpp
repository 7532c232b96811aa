// Stubs: the placeholder of one portal file, whether a parent is populated,
// and the mark of a stub whose metadata the change feed is rewriting.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/PendingSyncFile.h"
#include "libcloudBackup/syncTransfer/StubScanScopedLock.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

// Tells whether the directory that should hold the file is really there. For a file at the top
// that is the root, which only must not be a stub; for mPath "a/b" the directory root/a/b must
// exist and not be a stub itself.
bool CloudSyncDownloadTask::isParentPopulated(TransferFolder* folder, CloudFile* file) {
    const std::string root = localRoot(folder);
    if (file->mPath.empty()) return !FSUtils::isStub(root.c_str());
    return SyncFolderOps::isDirectory(root, file->mPath) && !FSUtils::isStub((root + "/" + file->mPath).c_str());
}

// Marks the file as having its stub rewritten, unless another version of it is being downloaded.
// If version 8 is to be written while 7 is downloading, this throws and leaves the mark as it was;
// if the download is of 8 too, the mark is set. Check and mark share the lock of mDownloads, so no
// download can be entered between them.
void CloudSyncDownloadTask::startHandleStubThrowIfDownloading(CloudFile* file) {
    std::lock_guard<std::mutex> lock(mDownloadsMutex);
    const auto found = mDownloads.find(file->mGuid);
    if (found != mDownloads.end()) {
        // An entry without a task does not tell which version is coming, so it is treated as a
        // different one.
        const CloudFile* running = found->second.task ? found->second.task->getCloudFile() : nullptr;
        if (!running || running->mGvsn != file->mGvsn) {
            const std::string text = "Canceling stub update. " + file->getFileFullName() + " is being downloaded";
            BACKUP_TRACE("%s", text.c_str());
            throw Exception(text, text);
        }
    }
    mHandledStubSet = true;
    mHandledStub = FileGuidGvsn(file);
}

// There is one mark and not one per file, so each successful start needs this call before the next
// stub is handled.
void CloudSyncDownloadTask::finishHandleStub() {
    std::lock_guard<std::mutex> lock(mDownloadsMutex);
    mHandledStubSet = false;
    mHandledStub.clear();
}

// Brings the row and the placeholder of one portal file in line, by renaming the item of the
// previous version or making a new stub. The caller must have a transaction open; it is committed
// around each disk step and begun again before the result is looked at, so one is open on failure
// too. False means the failure has been recorded.
bool CloudSyncDownloadTask::createStubIfNeeded(TransferFolder* folder, CloudFile* file, CloudFile* previous,
                                               bool updateKnowledge, SyncCacheDownloadFiles* files,
                                               ExceptionsRangeMap* exceptions) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const std::string relative = file->getRelativeName();
    const std::string local = root + "/" + relative;
    const bool isDir = file->mFileInfo.type == FSUtils::DIR_TYPE;
    SyncCacheWriter* writer = files->getWriter();
    const bool present = SyncFolderOps::exists(root, relative);
    // Real content is on disk and must not be replaced by a placeholder; row and knowledge stay
    // untouched as well.
    if (present && !FSUtils::isStub(local.c_str())) {
        DlogFunc(DLOG_INFO, "createStubIfNeeded is not needed, file already Exists");
        return true;
    }
    auto fail = [&](const std::string& message) {
        handleDownloadFileFailure(folderId, file, exceptions, false,
                                  DownloadFailure{ExceptionsTypes::Temporary, message}, updateKnowledge);
        return false;
    };
    // The row is written under the stub scan lock for this path, so that a scan using the same
    // lock does not meet it half done.
    auto recordWithoutInode = [&]() {
        StubDownloadScopedLock lock(mCloudSync->getStubScanSynchronizer(), local);
        insertFileWithoutInode(writer, folder, file, previous, *folder->getSyncKnowledge(files->getReader()), false);
    };
    // With no populated parent there is nowhere to put a stub, so the row alone is written and the
    // disk is left as it is.
    if (!isParentPopulated(folder, file)) {
        recordWithoutInode();
    } else {
        const std::string previousRelative = previous ? previous->getRelativeName() : std::string();
        // The item of the previous version is still there, so its unique id goes into the new row
        // and the item is kept, moved only if path or name changed.
        if (previous && SyncFolderOps::exists(root, previousRelative)) {
            writer->insertCloudFileToFilesTable(folderId, file, SyncFolderOps::uniqueId(root, previousRelative),
                                                previous, FILE_SYNC_IN_SYNC, folder->isExtendedAttributesEnabled());
            if (previousRelative != relative) {
                DlogFunc(DLOG_WARNING, "createStubIfNeeded: Calling renameFile from: %s to: %s",
                         previousRelative.c_str(), relative.c_str());
                // The row is committed before the item moves, so whoever notices the rename on
                // disk can already find the new name in the cache.
                commitTransaction(files, folder);
                const eFileSystemRC rc = SyncFolderOps::rename(root, previousRelative, relative);
                beginTransaction(files, folder);
                if (rc != FS_RC_SUCCESS)
                    return fail(std::string("Failed creating stub ") + (isDir ? "directory" : "file") + ": " +
                                file->mName);
            }
        } else {
            recordWithoutInode();
            commitTransaction(files, folder);
            // The stub is made under a temporary name in the checked parent
            // and moved into place, never through a link.
            const int rc = SyncFolderOps::isSafeRelative(relative)
                               ? (isDir ? FSUtils::createStubDir(local.c_str())
                                        : FSUtils::createStubFile(local.c_str(), file->mSize))
                               : -1;
            beginTransaction(files, folder);
            if (rc != 0)
                return fail(std::string("Failed creating stub ") + (isDir ? "directory" : "file") + ": " +
                            file->mName);
        }
        // Without the portal's write time the stub is not kept: the row and the item are both
        // taken away again, after the failure has been recorded.
        if (SyncFolderOps::applyMetaData(root, relative, file->mFileInfo.writeTime,
                                         isDir ? SyncFolderOps::DIR_MODE : SyncFolderOps::FILE_MODE, "") != 0) {
            handleDownloadFileFailure(
                folderId, file, exceptions, false,
                DownloadFailure{ExceptionsTypes::Temporary, "Failed setting time to stub file: " + file->mName},
                updateKnowledge);
            writer->deleteFileFromFilesByName(folderId, file->mPath, file->mName);
            SyncFolderOps::remove(root, relative);
            return false;
        }
        BACKUP_TRACE("Created stub %s %s", isDir ? "directory" : "file", local.c_str());
        if (isDir && mSyncProgress)
            mSyncProgress->fileSyncEnded({folderId, folder->getOwner()}, file->mName, file->mPath, tDateTime(0),
                                         RS_SYNC_OK, "stub directory created",
                                         FileSyncStatistics::dummyFileSyncStatistics, true, 0);
    }
    // Reached also when just the row was written, since the version is then known to the cache.
    // Failures return earlier, so their version is not recorded as a success.
    if (updateKnowledge) {
        mVersionConflictHandler.removeFileFromMap(file->mGvsn);
        if (SyncKnowledge* knowledge = folder->getSyncKnowledge(files->getReader()))
            mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, file->mGvsn, *knowledge);
    }
    return true;
}
