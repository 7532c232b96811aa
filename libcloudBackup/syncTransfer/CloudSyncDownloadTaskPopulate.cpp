// Directory population: the entries of a stub directory are created as
// stubs (or real folders with stubs off) in a temporary sibling that one
// rename moves into place, and every stub level above a queued file is
// populated top down before the file downloads.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheReaderStatements.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"
#include "libmodules/LogFuncs_common.h"

#include <sys/stat.h>

#include <vector>

namespace {

// Sends one message to the debug log and to LogPopulateFolderFailed. It does not end the
// population: the caller decides whether to return or go on with the next entry.
void populateFailed(const std::string& details) {
    DlogFunc(DLOG_ERROR, "populateFiles: %s", details.c_str());
    LogPopulateFolderFailed(details, "");
}

// A folder without sync knowledge answers false. The result goes with each failure report, so the
// handler learns whether the version was already known.
bool inKnowledge(TransferFolder* folder, SyncCacheReader* reader, const CloudFile& file) {
    SyncKnowledge* knowledge = folder->getSyncKnowledge(reader);
    return knowledge && knowledge->isInKnowledge(file.mGvsn);
}

// The entries of a directory, in directory order.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    void* cursor = nullptr;
    std::string name;
    // Only a return code of 1 delivers a name. Any other code ends the listing, so an error looks
    // the same as the end of the directory. The full list is built first because the caller moves
    // entries out of the directory while going through it.
    for (int rc = FSUtils::getFirstFileInDir(directory.c_str(), &cursor, name); rc == 1;
         rc = FSUtils::getNextFileInDir(&cursor, name))
        names.push_back(name);
    FSUtils::deleteDirCursor(cursor);
    return names;
}

}  // namespace

// Creates the entries of one directory on disk from the rows that have no inode yet. path selects
// the rows, while fillPath is where the entries are made: for path "a/b" and a temporary sibling
// "a/t", the entry "c" is created as "a/t/c". For the root both are empty and the entries are made
// in place. Nothing is returned, since failures are reported per entry and the rest goes on.
void CloudSyncDownloadTask::actualPopulateFiles(TransferFolder* folder, const std::string& path,
                                                const std::string& fillPath, SyncCacheWriter* writer,
                                                SyncCacheReader* reader) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const bool stubs = mCloudSync->isStubsEnabled();
    std::string after;
    for (;;) {
        if (mCloudSync->shouldTerm()) return;
        // A page is read whole first: the entries below write through the
        // same reader while its iterator would hold the statement.
        std::vector<CloudFile> page;
        {
            std::unique_ptr<NotDownloadedFilesIterator> rows = reader->getFilesZeroInodeInPath(folderId, path, after);
            while (rows->nextImpl()) page.push_back(*rows->getCloudFile());
        }
        if (page.empty()) return;
        // The next page starts after the last name of this one. Skipped and failed entries still
        // have no inode, so without this mark the same rows would be read again and again.
        after = page.back().mName;
        for (CloudFile& entry : page) {
            if (mCloudSync->shouldTerm()) return;
            const bool isDir = entry.mFileInfo.type == FSUtils::DIR_TYPE;
            const std::string relative = CloudUtils::joinFile(fillPath, entry.mName);
            const std::string full = root + "/" + relative;
            // Names come from portal records: the same check as every
            // decision on a record before the disk is touched.
            if (!isSafeRecordPath(entry.mPath, entry.mName, false)) {
                DlogFunc(DLOG_ERROR, "Refusing a portal record with an unsafe path (folder %lld)", folderId);
                handleDownloadFileFailure(folderId, &entry, nullptr, false,
                                          DownloadFailure{ExceptionsTypes::InvalidFileName,
                                                          "Download failed because file name or path is not allowed"},
                                          inKnowledge(folder, reader, entry));
                continue;
            }
            bool created = true;
            if (isDir) {
                // The two calls report differently: createStubDir succeeds with 0, makeDir with
                // true.
                created = stubs ? FSUtils::createStubDir(full.c_str()) == 0
                                : SyncFolderOps::makeDir(root, relative, SyncFolderOps::DIR_MODE);
            } else if (stubs) {
                created = FSUtils::createStubFile(full.c_str(), entry.mSize) == 0;
                // A stub file is queued for download at once, unless the folder is caching this
                // path. The stub must exist before it is queued.
                if (created && !folder->isCaching(path))
                    insertToDownloadQueue(folder, &entry, writer, reader, nullptr, false);
            } else {
                // Without stubs a file stays in the cloud until downloaded.
                continue;
            }
            // A failed entry is reported as Temporary and skipped before its inode is written, so
            // its row still counts as not created.
            if (!created) {
                const std::string message = "Failed creating stub " + full;
                populateFailed(message);
                handleDownloadFileFailure(folderId, &entry, nullptr, false,
                                          DownloadFailure{ExceptionsTypes::Temporary, message},
                                          inKnowledge(folder, reader, entry));
                continue;
            }
            // The id is read at fillPath, before the directory is moved to its final name. A
            // rename keeps the inode, so the value stays right afterwards.
            writer->updateFileInode(folderId, entry.mGuid, SyncFolderOps::uniqueId(root, relative));
            setLocalFileMetaData(folder, relative, &entry);
            BACKUP_TRACE("Populate Files: Created stub %s %s", isDir ? "directory" : "file", full.c_str());
        }
        // A page below the limit was the last one. When the last page is exactly full, one more
        // query follows and returns an empty page, which ends the loop above.
        if (static_cast<int>(page.size()) < ReaderStmt::ZERO_INODE_LIMIT) return;
    }
}

// Turns the stub directory at path into a real one holding its entries. The entries are built in a
// temporary sibling, which then takes the name by rename, or is merged if the rename is refused.
// force goes on even if the directory exists and is not a stub. An empty path means the root,
// which has no row and no temporary directory.
bool CloudSyncDownloadTask::populateFiles(TransferFolder* folder, const std::string& path,
                                          SyncCacheDownloadFiles* files, bool force) {
    if (!folder) {
        populateFailed("Folder is not in folders sync list");
        return false;
    }
    if (!SyncFolderOps::isSafeRelative(path)) {
        DlogFunc(DLOG_ERROR, "populateFiles: refusing the unsafe path of folder %lld", folder->getFolderId());
        return false;
    }
    // Held until the method returns, so it also covers the stub test, the final rename and a
    // merge.
    LockPopulatePath pathLock(path, true);
    if (mCloudSync->shouldTerm()) return false;
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const std::string local = path.empty() ? root : root + "/" + path;
    struct stat localInfo;
    const bool localExists = SyncFolderOps::stat(root, path, localInfo);
    // An existing root that is no stub needs no work. For any other directory the same state is a
    // failure, because populating it would put a new directory over one in use.
    if (!force && localExists && !FSUtils::isStub(local.c_str())) {
        if (path.empty()) return true;
        populateFailed(StringUtils::formatString(0, "Directory %s is not stub", local.c_str()));
        return false;
    }
    // The restart comes before the separate reader is created, and the rows for the rest of the
    // population are read through that reader.
    if (isOnTransactionThread()) restartTransaction(files, folder);
    std::unique_ptr<SyncCacheReader> reader =
        SyncCacheReader::createSyncCacheReader(mCloudSync->getSyncCacheInfo(), false);
    SyncCacheWriter* writer = files->getWriter();

    CloudFile record;
    std::string parentPath;
    std::string tempRelative;
    if (!path.empty()) {
        std::string name;
        const size_t slash = path.rfind('/');
        // "a/b/c" splits into parent "a/b" and name "c", while "c" alone has an empty parent.
        parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!reader->getLocalFile(folderId, parentPath, name, record)) {
            populateFailed(
                StringUtils::formatString(0, "Directory %s is not in DB (folder %lld)", path.c_str(), folderId));
            return false;
        }
        // A row with a real unique id says the directory was on disk before. Its absence now is
        // refused instead of being covered by a new directory. A missing directory with the zero
        // id has not been created yet and may go on.
        if (!localExists && record.mUniqueId != FileUniqueId::ZERO_UNIQUE_ID) {
            populateFailed(StringUtils::formatString(0, "Folder %s should exist in file system (inode %lld)",
                                                     local.c_str(),
                                                     record.mUniqueId.inode));
            return false;
        }
        // The temporary directory is made next to the target, so both have the same parent and one
        // rename can move it. If the parent is not a directory, temp stays empty and the
        // population fails.
        const std::string temp = SyncFolderOps::isDirectory(root, parentPath)
                                     ? FSUtils::tmpDir(parentPath.empty() ? root : root + "/" + parentPath)
                                     : std::string();
        if (temp.empty()) {
            populateFailed(StringUtils::formatString(0, "Failed creating a temporary folder for %s", local.c_str()));
            return false;
        }
        // The temporary path comes back with its root. Only its last component is kept and joined
        // to the parent, which gives a path relative to the root like the others here.
        tempRelative = CloudUtils::joinFile(parentPath, temp.substr(temp.rfind('/') + 1));
        setLocalFileMetaData(folder, tempRelative, &record);
        // Marks the population as in progress. The cancel, success and merge paths below each
        // remove the mark again.
        writer->insertToPopulatePaths(folderId, path, record.mGvsn);
    }
    const std::string temp = tempRelative.empty() ? std::string() : root + "/" + tempRelative;

    actualPopulateFiles(folder, path, tempRelative, writer, reader.get());

    // actualPopulateFiles returns silently on a stop, so the flag is tested again here. The partly
    // filled directory must not take the name: it is deleted, and the inodes written for its
    // entries are reset because those files are gone.
    if (mCloudSync->shouldTerm()) {
        if (!temp.empty()) FSUtils::rm(temp.c_str(), true, true);
        writer->resetFilesInodeInPath(folderId, path);
        writer->deleteFromPopulatePaths(folderId, path);
        BACKUP_TRACE("populateFiles: Cancel populate folder %s", local.c_str());
        return false;
    }
    // The root was filled in place, so there is nothing to move.
    if (path.empty()) return true;

    if (SyncFolderOps::rename(root, tempRelative, path) == FS_RC_SUCCESS) {
        writer->deleteFromPopulatePaths(folderId, path);
    } else if (!mergeIntoExisting(folder, path, tempRelative, record, files, reader.get())) {
        return false;
    }
    // The directory now at path is not the stub that stood there, so the folder's own row needs
    // the new id. This applies after a merge as well.
    writer->updateFileInode(folderId, record.mGuid, SyncFolderOps::uniqueId(root, path));
    BACKUP_TRACE("Folder %s populated", local.c_str());
    return true;
}

// The rename was refused: another process made the directory meanwhile (its
// entries are merged with ours, its own files kept) or something else took
// the name (the directory becomes a stub again). Always ends the population.
bool CloudSyncDownloadTask::mergeIntoExisting(TransferFolder* folder, const std::string& path,
                                              const std::string& tempRelative, CloudFile& record,
                                              SyncCacheDownloadFiles* files, SyncCacheReader* reader) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const std::string local = root + "/" + path;
    const std::string temp = root + "/" + tempRelative;
    SyncCacheWriter* writer = files->getWriter();
    populateFailed(StringUtils::formatString(0, "Failed moving %s from temp folder %s", local.c_str(), temp.c_str()));
    // Stays false unless the merge ran through to the end. Re-creating the stub is not a
    // population, so that branch returns false even when it succeeds.
    bool populated = false;
    if (SyncFolderOps::isDirectory(root, path)) {
        DlogFunc(DLOG_INFO, "populateFiles: Trying to move content of folder: %s", local.c_str());
        // complete turns false on a stop or a missing row, which gives up the whole merge. A
        // single entry that cannot be moved is only reported and skipped, and the directory can
        // still count as populated.
        bool complete = true;
        for (const std::string& name : entriesOf(temp)) {
            if (mCloudSync->shouldTerm()) {
                complete = false;
                break;
            }
            CloudFile entry;
            if (!reader->getLocalFile(folderId, path, name, entry)) {
                populateFailed(StringUtils::formatString(0, "Failed finding file %s/%s in db (folder %lld)",
                                                         path.c_str(), name.c_str(), folderId));
                complete = false;
                break;
            }
            const std::string from = CloudUtils::joinFile(tempRelative, name);
            const std::string target = CloudUtils::joinFile(path, name);
            const std::string targetFull = root + "/" + target;
            bool moved = true;
            struct stat targetInfo;
            // A free name takes our entry by rename. An existing directory stays and gets the
            // entry's metadata. An existing file is kept untouched, and only the row changes to
            // refer to it.
            if (!SyncFolderOps::stat(root, target, targetInfo)) {
                moved = SyncFolderOps::rename(root, from, target) == FS_RC_SUCCESS;
            } else if (S_ISDIR(targetInfo.st_mode)) {
                // The existing folder takes the entry's place, as a stub
                // when ours was one.
                setLocalFileMetaData(folder, target, &entry);
                if (FSUtils::isStub((root + "/" + from).c_str()))
                    moved = FSUtils::setStub(targetFull.c_str(), true) == 0;
            }
            if (!moved) {
                handleDownloadFileFailure(
                    folderId, &entry, nullptr, false,
                    DownloadFailure{ExceptionsTypes::Temporary, "Failed moving file in populateFiles"},
                    inKnowledge(folder, reader, entry));
                continue;
            }
            // The id is read from the target after the move, since it may belong to the other
            // process's item and not to the one created in the temporary directory.
            writer->updateFileInode(folderId, entry.mGuid, SyncFolderOps::uniqueId(root, target));
        }
        if (complete) {
            // The other process's folder carries no mark: nothing to clear.
            populated = !FSUtils::_isStub(local.c_str()) || FSUtils::setStub(local.c_str(), false) == 0;
        } else {
            // Entries already processed lose their inodes too, so that the next population selects
            // the whole directory again.
            writer->resetFilesInodeInPath(folderId, path);
        }
    } else {
        // The entries have no directory to live in, so their inodes are reset before the stub is
        // made again.
        writer->resetFilesInodeInPath(folderId, path);
        const bool known = inKnowledge(folder, reader, record);
        if (!createStubIfNeeded(folder, &record, &record, known, files, nullptr)) {
            populateFailed(StringUtils::formatString(0, "Failed to re-create stub folder %s", local.c_str()));
            // With neither directory nor stub on disk the folder's row would describe nothing. It
            // is removed, and the version is reported as a VersionConflict failure.
            writer->deleteFileFromFilesByGvsn(folderId, record.mGvsn);
            handleDownloadFileFailure(
                folderId, &record, nullptr, false,
                DownloadFailure{ExceptionsTypes::VersionConflict, "Failed recreate stub in populateFiles"}, known);
        }
    }
    writer->deleteFromPopulatePaths(folderId, path);
    // Whatever was not moved, such as entries whose name was already taken, is deleted with the
    // temporary directory.
    FSUtils::rm(temp.c_str(), true, true);
    return populated;
}

// Prepares the folders above a queued file, from the top down. For a file with mPath "a/b" the
// levels are "a" and then "a/b"; a file at the top level has none and passes at once. On false the
// failure has already been reported through handleFileDownloadQueueFailure.
bool CloudSyncDownloadTask::populateAllParentLevels(TransferFolder* folder, CloudFile* file,
                                                    SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const std::string relative = file->getRelativeName();
    std::vector<std::string> parts;
    StringUtils::tokenize(file->mPath, parts, "/");
    std::string level;
    for (const std::string& part : parts) {
        level = CloudUtils::joinFile(level, part);
        const std::string local = root + "/" + level;
        // Level by level from the root without following a link, so each
        // component is checked before anything is made below it.
        FSUtils::FileInfo info;
        // A level that cannot be read gets type 0 and is refused like one that is not a directory.
        const int type = FSUtils::getFileInfo(local.c_str(), info, false, false) ? static_cast<int>(info.type) : 0;
        if (type != FSUtils::DIR_TYPE) {
            DlogFunc(DLOG_ERROR, "threadDownloadFromQueueHandler: can't download %s, parent folder %s type: %d",
                     relative.c_str(), local.c_str(), type);
            handleFileDownloadQueueFailure(folderId, file, files->getWriter(),
                                           "Failed to download file: parent type is invalid");
            return false;
        }
        // Populating one level creates the stub of the next, so a deeper level can be examined
        // only after this succeeds. Levels that are no longer stubs are passed over.
        if (info.isStub && !populateFiles(folder, level, files, false)) {
            DlogFunc(DLOG_ERROR, "threadDownloadFromQueueHandler: populate files failed for folder: %s",
                     local.c_str());
            handleFileDownloadQueueFailure(folderId, file, files->getWriter(),
                                           "Failed to download file: parent folder doesn't exist or stub");
            return false;
        }
    }
    return true;
}
