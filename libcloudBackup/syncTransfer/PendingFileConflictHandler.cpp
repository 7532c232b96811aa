/*
 * Decides whether a finished download may take its place on disk and what becomes of the local
 * version. The strategy's check comes first, then the overwrite mode, then the chunkRequested
 * flag, which tells differing contents from identical ones. Both refusals, 6 and RS_SYNC_FAILED,
 * are returned before this code asks the strategy to copy, rename or delete anything.
 */
#include "libcloudBackup/syncTransfer/PendingFileConflictHandler.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileConflictHandler.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"

PendingFileConflictHandler::PendingFileConflictHandler(FileConflictHandler* handler, ManagementStatus* status,
                                                       FileSync* fileSync, PortalSyncKnowledge* knowledge,
                                                       FolderData_IF* folder, bool updateKnowledge)
    : mHandler(handler),
      mStatus(status),
      mFileSync(fileSync),
      mKnowledge(knowledge),
      mFolder(folder),
      mUpdateKnowledge(updateKnowledge) {}

int PendingFileConflictHandler::handleConflicts(long long folderId, CloudFile* cloudFile, CloudFS* cloudFS,
                                                File* localFile, eOverwriteMode mode, bool chunkRequested) {
    if (!mHandler) return 0;
    ConflictVerdict verdict;
    const int result = mHandler->handleConflicts(ConflictCheck{folderId, cloudFile, cloudFS, mFileSync, mStatus, false},
                                                 mKnowledge, verdict);
    if (result == RS_SYNC_FAILED) return RS_SYNC_FAILED;
    if (!verdict.handleIt) return 6;
    // With nothing on disk, or just a stub, there are no local contents to keep, so even
    // OVERWRITE_NEVER gives 0 here.
    const FSUtils::FileInfo& local = localFile->getInfo();
    if (local.type == FSUtils::NO_INFO || localFile->isStub()) return 0;
    // A local file the mode keeps must not be overwritten by the download.
    if (mode == OVERWRITE_NEVER) return 6;
    // A tie keeps the local file: with both write times at 100, 100 >= 100 holds and the answer is
    // 6.
    if (mode == OVERWRITE_IF_NEWER && local.writeTime >= cloudFile->mFileInfo.writeTime) return 6;
    if (mode == OVERWRITE_TIME_STAMPED_COPY) return 0;
    if (verdict.conflictText.empty()) return 0;
    CloudFile& localRecord = verdict.localFile;
    const bool sameFile = cloudFile->mGuid == localRecord.mGuid;
    if (chunkRequested) {
        // Equal guids mean one file in two versions, so the local one is copied aside; otherwise
        // another file holds the place and is renamed.
        if (sameFile)
            mHandler->createConflictedFile(localRecord, mFolder, localRecord.mPath, mKnowledge);
        else
            mHandler->renameToConflictedFile(localRecord, mFolder, localRecord.mPath, mKnowledge);
        return 0;
    }
    // The same file stays: the download replaces it and its record takes
    // the portal's version. A deletion recorded meanwhile would be listed
    // for the portal and delete the file on the other devices.
    if (!sameFile && !mHandler->deleteConflictedFile(localRecord, mFolder, folderId, mKnowledge, mUpdateKnowledge))
        throw Exception("Could not delete local file on conflict");
    mConflictDropped = true;
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "FileSync: file is identical - conflict dropped. file: %s, path:%s, folderID: %d\n",
                 cloudFile->mName.c_str(), cloudFile->mPath.c_str(), static_cast<int>(folderId));
    return 0;
}
