/*
 * Puts a local item aside under a free conflict name so that a cloud version can take its place.
 * Renaming and copying follow one path: check the names, deal with a stub, choose a name, open the
 * source and target folders below the root, move or copy, set the recorded time, and last drop the
 * version from the knowledge's exceptions. Only the rename also writes the sync cache. A failed
 * move or copy throws before that last step, so the exception entry stays. The check strategy
 * forwards to its two siblings and to the download task.
 */
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/LocalFS.h"
#include "common/MsgCode.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/TargetFolder.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/DownloadConflictServices.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// A null folder fails the cast just as another implementation does, so both throw here, before the
// callers touch the disk.
TransferFolder* folderOf(FolderData_IF* folder) {
    auto* data = dynamic_cast<TransferFolder*>(folder);
    if (!data) throw Exception("Conflict copy without the folder's data");
    return data;
}

// Null for a null pointer or another implementation. The callers differ: eraseVersion then does
// nothing, handleConflicts uses an empty knowledge, deleteConflictedFile throws.
SyncKnowledge* knowledgeOf(SyncKnowledge_IF* knowledge) { return dynamic_cast<SyncKnowledge*>(knowledge); }

void eraseVersion(SyncKnowledge_IF* knowledge, const CloudFile& file) {
    if (SyncKnowledge* known = knowledgeOf(knowledge)) known->eraseException(file.mGvsn);
}

// The record's path and name and the receiving folder come from the sync
// cache, originally from the portal: a copy must land inside the root.
void checkNames(const CloudFile& file, const std::string& dirPath) {
    if (!CloudUtils::isSafeCloudRecord(file.mPath, file.mName) || !ConflictCopy::isSafeRelativeFolder(file.mPath) ||
        !ConflictCopy::isSafeRelativeFolder(dirPath))
        throw MsgException(codeValue(MsgCode::InvalidFileName),
                           "Invalid file name for a conflict copy: " + file.getRelativeName());
}

long long recordedTime(const CloudFile& file) {
    FSUtils::FileInfo info;
    CloudUtils::toStruct(file.mAttributes, info);
    return info.writeTime != 0 ? info.writeTime : file.mModifiedDate;
}

[[noreturn]] void failCopy(const std::string& what, const std::string& rel, int error) {
    throw MsgException(codeValue(MsgCode::VersionConflict),
                       what + " " + rel + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
}

// Copies a regular file or a link from one folder into a new entry of
// another: written under a temporary name first, so that a failure leaves
// no partial copy under the conflict name. 0 or the errno of the failure.
int copyEntry(const TargetFolder& from, const std::string& name, const struct stat& info, TargetFolder& to,
              const std::string& newName) {
    struct stat existing;
    if (to.stat(newName, existing)) return EEXIST;
    if (S_ISLNK(info.st_mode)) {
        std::string target;
        if (!from.readlink(name, target, 4096)) return EIO;
        // A link is made in one step, so it needs no temporary name. It keeps its target text;
        // what it points to is not copied.
        const int made = to.symlink(target, newName);
        if (made != 0) return made;
        const int synced = to.sync();
        if (synced != 0) to.remove(newName);
        return synced;
    }
    // Folders, pipes, sockets and devices end here, before anything is opened.
    if (!S_ISREG(info.st_mode)) return EINVAL;
    FILE* in = from.openForReading(name);
    // 0 means success to the caller, so a failure without errno is reported as EIO.
    if (!in) return errno != 0 ? errno : EIO;
    std::string tempName;
    FILE* out = to.createTempFile(newName, tempName);
    if (!out) {
        const int error = errno != 0 ? errno : EIO;
        std::fclose(in);
        return error;
    }
    // 64 KB at a time: 150000 bytes arrive as 65536, 65536 and 18928, and the short read ends the
    // loop. A file of exactly 65536 bytes takes a second read, which returns 0.
    std::vector<char> buffer(1 << 16);
    int error = 0;
    while (error == 0) {
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got > 0 && std::fwrite(buffer.data(), 1, got, out) != got) error = errno != 0 ? errno : EIO;
        if (got < buffer.size()) {
            if (std::ferror(in)) error = EIO;
            break;
        }
    }
    // Only the permission bits are carried over: 04755 becomes 0755. Setting them on the open
    // temporary file means the copy has them from the moment it gets its name.
    if (error == 0 && ::fchmod(fileno(out), info.st_mode & 0777) != 0) error = errno;
    // Buffered bytes may fail to reach the file only now, as on a full volume, so flush and close
    // are checked before the copy is placed. Both run after an earlier error too, and that first
    // error stays the one reported.
    if (std::fflush(out) != 0 && error == 0) error = errno;
    if (std::fclose(out) != 0 && error == 0) error = errno;
    std::fclose(in);
    // The name was free when chosen; never replace what came since.
    if (error == 0 && to.stat(newName, existing)) error = EEXIST;
    if (error != 0) {
        to.remove(tempName);
        return error;
    }
    const DurableFile::Result placed = to.replaceDurably(tempName, newName);
    // A copy that may not survive a crash is no copy: the change fails.
    if (placed.failed == DurableFile::Step::SyncingFolder) to.remove(newName);
    return placed ? 0 : placed.error;
}

}  // namespace

// ---- Naming

bool ConflictCopy::isSafeRelativeFolder(const std::string& dirPath) {
    if (dirPath.empty()) return true;
    if (dirPath.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // The <= lets a trailing slash show up as an empty last component: for "a/" start becomes 2,
    // equal to the size, and the path is refused. "a/b" passes, while "/a" and "a//b" have an
    // empty component and "a/../b" a forbidden one.
    while (start <= dirPath.size()) {
        size_t end = dirPath.find('/', start);
        if (end == std::string::npos) end = dirPath.size();
        const std::string component = dirPath.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string ConflictCopy::getConflictTimeString(const CloudFile* file) {
    FSUtils::FileInfo info;
    CloudUtils::toStruct(file->mAttributes, info);
    const time_t time = info.writeTime;
    struct tm local;
    if (!localtime_r(&time, &local)) return std::string();
    char buffer[100];
    // A time of 14:07:09 ends as 14_07_09, the digit groups CONFLICT_COPY_PATTERN expects, so a
    // marked name is recognised when it comes back.
    const size_t length = std::strftime(buffer, sizeof(buffer), "%Y_%m_%d %H_%M_%S", &local);
    return length == 0 ? std::string() : std::string(buffer, length);
}

std::string ConflictCopy::getModifierName(const CloudFile* file, const std::string& deviceUuid,
                                          const std::string& userName) {
    // The leading space belongs to the mark: base "report" becomes "report - NAME's Conflict On
    // TIME" with a modifier and "report - Conflict On TIME" without one.
    if (file->mGvsn.device != deviceUuid || userName.empty()) return std::string();
    return " " + userName + "'s";
}

std::string ConflictCopy::getPrevLocalFileName(const CloudFile* file) {
    return file->mPath.empty() ? file->mName : file->mPath + "/" + file->mName;
}

std::string ConflictCopy::getNewLocalFileName(const std::string& dirPath, const std::string& name) {
    return CloudUtils::joinFile(dirPath, name);
}

std::string ConflictCopy::getFullPath(const std::string& dirPath, TransferFolder* folder) {
    const std::string root = folder->getLocalFS()->getLocalFSPath();
    return dirPath.empty() ? root : root + "/" + dirPath;
}

std::string ConflictCopy::getFileFullName(TransferFolder* folder, const std::string& relativeName) {
    return folder->getLocalFS()->getLocalFSPath() + "/" + relativeName;
}

// Walks down one component at a time. For "a/b" it opens the root, makes a, opens a, makes b and
// returns b opened; an empty dirPath returns the root. Folders already made stay when a later step
// throws.
std::unique_ptr<TargetFolder> ConflictCopy::createPath(const std::string& dirPath, TransferFolder* folder) {
    const std::string root = folder->getLocalFS()->getLocalFSPath();
    struct stat rootInfo;
    if (::stat(root.c_str(), &rootInfo) != 0) throw Exception("Failed to open folder " + root, std::strerror(errno));
    auto opened = std::make_unique<TargetFolder>(root, std::string(), false);
    std::string reached;
    size_t start = 0;
    while (start < dirPath.size()) {
        size_t end = dirPath.find('/', start);
        if (end == std::string::npos) end = dirPath.size();
        const std::string name = dirPath.substr(start, end - start);
        start = end + 1;
        // Making first and accepting EEXIST leaves no gap between a check and the creation.
        // Whether an existing entry can be used is settled by the open below.
        const int made = opened->makeDir(name, SyncFolderOps::DIR_MODE);
        if (made == 0) {
            // Made as the agent: the folder's owner gets it, as every other
            // item the download side creates.
            const int owned = opened->setPermissions(name, SyncFolderOps::DIR_MODE, rootInfo.st_uid, rootInfo.st_gid);
            if (owned != 0)
                DlogFunc(DLOG_ERROR, "Failed to give conflict folder %s/%s its owner: %s\n", root.c_str(),
                         dirPath.c_str(), std::strerror(owned));
        } else if (made != EEXIST) {
            throw Exception("Failed to create folder " + dirPath + " under " + root, std::strerror(made));
        }
        reached = reached.empty() ? name : reached + "/" + name;
        opened = std::make_unique<TargetFolder>(root, reached, false);
    }
    return opened;
}

std::string ConflictCopy::findNewNameForFile(const std::string& deviceUuid, const std::string& userName,
                                             const CloudFile* file, const std::string& dirPath, TransferFolder* folder,
                                             const std::regex& regex, const std::string& format) {
    std::string name = file->mName;
    int start = 1;
    std::smatch mark;
    // A name that carries a mark keeps it and only counts on: "report - Conflict On TIME-2.txt"
    // gives 2 in group 5, so the search starts at 3. Without a number it starts at 1.
    if (std::regex_search(name, mark, regex)) {
        long long number = 0;
        if (mark[5].matched) {
            try {
                number = std::stoll(mark[5].str());
            } catch (const std::exception&) {
                number = 0;
            }
        }
        // Kept within 1 to 1000000 so that it fits an int: 2 gives 3, 5000000 gives 1000000.
        start = static_cast<int>(number + 1 > 1 ? std::min<long long>(number + 1, 1000000) : 1);
    } else {
        const std::string time = getConflictTimeString(file);
        if (time.empty()) throw Exception("Failed finding a new name for conflict file");
        const std::string modifier = getModifierName(file, deviceUuid, userName);
        // The mark goes before the last extension, so the file type survives: archive.tar.gz
        // splits into archive.tar and .gz. A name such as .profile has an empty base.
        const size_t dot = name.rfind('.');
        const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
        // Large enough for a format with three %s, since those are counted though they vanish.
        // With the header's format (21), base "report" (6), no modifier and a time of 19, the
        // buffer has 47 bytes and 41 are used.
        std::vector<char> buffer(format.size() + base.size() + modifier.size() + time.size() + 1);
        std::snprintf(buffer.data(), buffer.size(), format.c_str(), base.c_str(), modifier.c_str(), time.c_str());
        name = std::string(buffer.data()) + extension;
    }
    // The name is free only at this moment; renameNoReplace and copyEntry's own checks deal with
    // an entry that appears later.
    return folder->getLocalFS()->FindNextAvailableFileName(getFullPath(dirPath, folder), name, start);
}

// ---- The handler

bool CloudSyncConflictHandler::isConflictCopyName(const std::string& name) {
    // Compiled once, on the first call, and shared after that. regex_match wants the whole name to
    // fit, where findNewNameForFile only searches in it.
    static const std::regex pattern(CONFLICT_COPY_PATTERN);
    return std::regex_match(name, pattern);
}

CloudSyncConflictHandler::CloudSyncConflictHandler(DownloadConflictServices* downloadTask,
                                                   const std::string& userDisplayName, SyncCacheWriter* writer,
                                                   const std::string& deviceUuid)
    : mDownloadTask(downloadTask),
      mUserDisplayName(userDisplayName),
      mConflictNameRegex(std::make_shared<const std::regex>(CONFLICT_COPY_PATTERN)),
      mConflictNameFormat(CONFLICT_NAME_FORMAT),
      mDeviceUuid(deviceUuid),
      mWriter(writer),
      mRenameHandler(std::make_unique<RenameFileConflictHandler>(this)),
      mCopyHandler(std::make_unique<CopyFileConflictHandler>(this)),
      mCheckHandler(std::make_unique<CheckFileConflictHandler>(this)) {}

CloudSyncConflictHandler::~CloudSyncConflictHandler() = default;

// ---- Rename

void RenameFileConflictHandler::createConflictedFile(CloudFile& file, FolderData_IF* folderIf,
                                                     const std::string& dirPath, SyncKnowledge_IF* knowledge) {
    TransferFolder* folder = folderOf(folderIf);
    checkNames(file, dirPath);
    const std::string old = ConflictCopy::getPrevLocalFileName(&file);
    const std::string oldFull = ConflictCopy::getFileFullName(folder, old);
    // A normal return, not a throw, lets the caller go on as if a copy had been made. When the
    // portal always wins the stub test is not even run, and a stub is moved like any other file.
    if (!mOwner->getDownloadTask()->shouldPortalAlwaysWin() && FSUtils::isStub(oldFull.c_str())) {
        DlogFunc(DLOG_ERROR, "RenameFileConflictHandler::createConflictedFile - Trying to create a conflict from a stub file %s\n",
                 oldFull.c_str());
        eraseVersion(knowledge, file);
        return;
    }
    const std::string root = folder->getLocalFS()->getLocalFSPath();
    const std::string newName =
        ConflictCopy::findNewNameForFile(mOwner->getDeviceUuid(), mOwner->getUserDisplayName(), &file, dirPath,
                                         folder, *mOwner->getConflictNameRegex(), CloudSyncConflictHandler::CONFLICT_NAME_FORMAT);
    const std::string newRel = ConflictCopy::getNewLocalFileName(dirPath, newName);
    std::unique_ptr<TargetFolder> from;
    std::unique_ptr<TargetFolder> to;
    try {
        from = std::make_unique<TargetFolder>(root, file.mPath, false);
        to = ConflictCopy::createPath(dirPath, folder);
    } catch (const Exception& failure) {
        failCopy("Failed creating conflict copy of", old + " (" + failure.what() + ")", 0);
    }
    struct stat before;
    if (!from->stat(file.mName, before)) failCopy("Failed creating conflict copy of", old, errno);
    // Read by path before the move, while the item is still at its old name. A rename within a
    // file system keeps the identity, so it still fits the cache entry made for the new name.
    const FileUniqueId identity = FSUtils::getFileUniqueID(oldFull.c_str());
    // The copy is recorded only once it exists, so that a failed rename
    // leaves the cache as it was. An item made at the new name after it was
    // chosen stays: the move fails rather than replace it.
    const int error = from->renameNoReplace(file.mName, *to, newName);
    if (error != 0) {
        DlogFunc(DLOG_ERROR, "RenameFileConflictHandler: error %d. could not rename %s to %s\n", error, old.c_str(),
                 newRel.c_str());
        failCopy("Failed creating conflict copy of", old, error);
    }
    // The download then takes the old name: the move must not be lost in a
    // crash while the new content survives it.
    int synced = to->sync();
    // A move within one folder changes only that folder, so one sync covers it; otherwise the old
    // folder must also record that the name is gone.
    if (synced == 0 && dirPath != file.mPath) synced = from->sync();
    if (synced != 0) {
        to->renameTo(newName, *from, file.mName);
        failCopy("Failed creating conflict copy of", old, synced);
    }
    bool recorded = false;
    try {
        recorded = folder->insertFileToLocalSync(dirPath, newName, identity, file.mAttributes, file.mModifiedDate,
                                                 mOwner->getWriter(), false);
    } catch (...) {
        // Put the item back, so that disk and cache agree again.
        to->renameTo(newName, *from, file.mName);
        throw;
    }
    // Only an exception undoes the move; an answer of false is logged and the copy keeps its new
    // name.
    if (!recorded) DlogFunc(DLOG_ERROR, "Conflict copy %s was not recorded in the sync cache\n", newRel.c_str());
    to->setModifiedTime(newName, recordedTime(file));
    eraseVersion(knowledge, file);
}

bool RenameFileConflictHandler::deleteConflictedFile(CloudFile& file, FolderData_IF* folderIf, long long folderId,
                                                     SyncKnowledge_IF* knowledge, bool updateKnowledge) {
    TransferFolder* folder = folderOf(folderIf);
    SyncKnowledge* known = knowledgeOf(knowledge);
    if (!known) throw Exception("Conflict deletion without the folder's knowledge");
    // The task is handed the object itself, not a pointer, so here an absent knowledge is an error
    // rather than something to skip.
    return mOwner->getDownloadTask()->deleteLocalFile(&file, folder->getLocalFS(), folderId, *known, updateKnowledge);
}

// ---- Copy

void CopyFileConflictHandler::createConflictedFile(CloudFile& file, FolderData_IF* folderIf,
                                                   const std::string& dirPath, SyncKnowledge_IF* knowledge) {
    TransferFolder* folder = folderOf(folderIf);
    checkNames(file, dirPath);
    const std::string old = ConflictCopy::getPrevLocalFileName(&file);
    const std::string oldFull = ConflictCopy::getFileFullName(folder, old);
    // Unlike in the rename, a stub is passed over even when the portal always wins.
    if (FSUtils::isStub(oldFull.c_str())) {
        DlogFunc(DLOG_ERROR, "CopyFileConflictHandler::createConflictedFile - Trying to create a conflict from a stub file %s\n",
                 oldFull.c_str());
        eraseVersion(knowledge, file);
        return;
    }
    const std::string root = folder->getLocalFS()->getLocalFSPath();
    const std::string newName =
        ConflictCopy::findNewNameForFile(mOwner->getDeviceUuid(), mOwner->getUserDisplayName(), &file, dirPath,
                                         folder, *mOwner->getConflictNameRegex(), CloudSyncConflictHandler::CONFLICT_NAME_FORMAT);
    const std::string newRel = ConflictCopy::getNewLocalFileName(dirPath, newName);
    int error = 0;
    std::unique_ptr<TargetFolder> from;
    std::unique_ptr<TargetFolder> to;
    struct stat info;
    try {
        from = std::make_unique<TargetFolder>(root, file.mPath, false);
        to = ConflictCopy::createPath(dirPath, folder);
        // A missing source leaves its errno. An exception from opening either folder leaves error
        // at 0, which the catch block turns into EIO, so both ways end in the same failCopy.
        error = from->stat(file.mName, info) ? copyEntry(*from, file.mName, info, *to, newName) : errno;
    } catch (const Exception&) {
        error = error != 0 ? error : EIO;
    }
    if (error != 0) {
        DlogFunc(DLOG_ERROR, "CopyFileConflictHandler: error %d. could not create file: %s\n", error, newRel.c_str());
        // The download must not overwrite the local version it failed to
        // keep.
        failCopy("Failed creating conflict copy", newRel, error);
    }
    // Without this the copy would carry the time at which it was written.
    to->setModifiedTime(newName, recordedTime(file));
    eraseVersion(knowledge, file);
}

// ---- Check

void CheckFileConflictHandler::createConflictedFile(CloudFile& file, FolderData_IF* folder, const std::string& dirPath,
                                                    SyncKnowledge_IF* knowledge) {
    mOwner->getCopyHandler()->createConflictedFile(file, folder, dirPath, knowledge);
}

void CheckFileConflictHandler::renameToConflictedFile(CloudFile& file, FolderData_IF* folder,
                                                      const std::string& dirPath, SyncKnowledge_IF* knowledge) {
    mOwner->getRenameHandler()->createConflictedFile(file, folder, dirPath, knowledge);
}

bool CheckFileConflictHandler::deleteConflictedFile(CloudFile& file, FolderData_IF* folder, long long folderId,
                                                    SyncKnowledge_IF* knowledge, bool updateKnowledge) {
    return mOwner->getRenameHandler()->deleteConflictedFile(file, folder, folderId, knowledge, updateKnowledge);
}

int CheckFileConflictHandler::handleConflicts(const ConflictCheck& check, SyncKnowledge_IF* knowledge,
                                              ConflictVerdict& verdict) {
    SyncKnowledge* known = knowledgeOf(knowledge);
    SyncKnowledge empty;
    // A knowledge that is present is passed on without being copied here; empty only has to last
    // for this call.
    return mOwner->getDownloadTask()->handleConflicts(check, known ? *known : empty, nullptr, true, verdict);
}

bool CheckFileConflictHandler::isFileSystemMoreUpdated(FSUtils::FileInfo& info, CloudFile* file) {
    if (info.isStub) return false;
    FSUtils::FileInfo recorded;
    CloudUtils::toStruct(file->mAttributes, recorded);
    // Any difference counts, not just a later time: 1000 recorded and 900 on disk gives true, as
    // when an older file was put back.
    if (info.type == FSUtils::DIR_TYPE || info.writeTime == recorded.writeTime) return false;
    DlogFunc(DLOG_ERROR, "isFileSystemMoreUpdated: File %s changed. Database mod time: %d, filesystem mod time: %d\n",
             file->getRelativeName().c_str(), recorded.writeTime, info.writeTime);
    return true;
}

bool CheckFileConflictHandler::isFileSystemMoreUpdated(const std::string& fullPath, FSUtils::FileInfo& info,
                                                       CloudFile* file) {
    // An item whose details cannot be read, such as a missing one, counts as unchanged, so no
    // conflict is reported for it here.
    if (!FSUtils::getFileInfo(fullPath.c_str(), info, false, false)) return false;
    return isFileSystemMoreUpdated(info, file);
}
