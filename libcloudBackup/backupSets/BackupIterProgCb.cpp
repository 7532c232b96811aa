#include "libcloudBackup/backupSets/BackupIterProgCb.h"

#include "fileSync/CloudFSTrace.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/BackupThreadManager.h"

BackupIterProgCb::BackupIterProgCb(BackupThreadManager* manager, SyncProgCallback* callback,
                                   const std::string& snapshotId)
    : mManager(manager), mCallback(callback), mSnapshotId(snapshotId) {}

void BackupIterProgCb::onFileError(const std::string& name, const std::string& folder, const std::string& reason) {
    if (!mCallback) return;
    const std::string message =
        std::string(name.empty() ? "Folder could not be opened" : "File could not be opened") + " (" + reason + ")";
    if (mManager) {
        if (name.empty()) mManager->incrementSkippedFolders();
        else mManager->incrementSkippedFiles();
    }
    mCallback->fileEnded(mSnapshotId, name, folder, tDateTime(0), RS_SYNC_FAILED_LOCAL_FILE, message,
                         FileSyncStatistics(), true);
    BACKUP_TRACE("BackupIterProgCb::onFileError %s/%s %s\n", folder.c_str(), name.c_str(), message.c_str());
}
