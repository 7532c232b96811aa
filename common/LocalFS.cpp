/*
 * Joins relative paths to a root folder, works on the files there and lists folders. Deleting,
 * renaming and copying first check the current user's access, then call FSUtils and turn its
 * result into an eFileSystemRC. In a listing, nextImpl hands out entries from a batch that
 * readAhead refills: listAhead reads names and their information, and keepReadable drops what the
 * user may not read. The iterator's cursor, descriptor, end mark and pending read error carry over
 * from one batch to the next.
 */
#include "common/LocalFS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/AuthZAccess.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/NetworkSharesHandler.h"
#include "common/StringUtils.h"

namespace {

std::string systemErrorText(int err) {
    char buffer[1024];
    // This strerror_r returns the text, which need not lie in the buffer, so the return value is
    // what gets copied into the string.
    return strerror_r(err, buffer, sizeof(buffer));
}

bool isFolder(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder; a failed stat answers
    // false.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The next candidate for a taken last component: "-1" before the extension
// first, then the number counted up.
std::string nextFreeCandidate(const std::string& leaf, int n) {
    // The extension starts at the last dot: "a.tar.gz" splits into "a.tar" and ".gz", and becomes
    // "a.tar-1.gz".
    size_t dot = leaf.rfind('.');
    std::string base = dot == std::string::npos ? leaf : leaf.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : leaf.substr(dot);
    if (n == 1) return base + "-1" + extension;
    std::string previous = StringUtils::i2s(n - 1);
    // The last match is the number added in the round before: for n = 10, "report-9" becomes
    // "report-10".
    size_t at = base.rfind(previous);
    // Reached when counting starts above 1 on a name without the previous number: "photo.txt" with
    // n = 5 gives "photo-5.txt".
    if (at == std::string::npos) return base + "-" + StringUtils::i2s(n) + extension;
    return base.replace(at, previous.size(), StringUtils::i2s(n)) + extension;
}

}  // namespace

LocalFS::LocalFS(const std::string& root, bool checkAccess)
    : mRoot(root), mCheckAccess(checkAccess) {}

std::string LocalFS::getLocalFSPath() { return mRoot; }

std::string LocalFS::getRealLocalFSPath() {
    // With a null second argument realpath allocates the result, which must go back through free.
    char* resolved = realpath(mRoot.c_str(), nullptr);
    if (!resolved) {
        // Saved at once, since the calls that build the log line may change errno.
        int err = errno;
        DlogFunc(DLOG_ERROR,
                 "LocalFS::getRealLocalFSPath: realpath failed: errno = %d (%s) for path: %s", err,
                 systemErrorText(err).c_str(), mRoot.c_str());
        return mRoot;
    }
    std::string real(resolved);
    free(resolved);
    return real;
}

File* LocalFS::getFile(const std::string& rel) { return new File(rel, this); }

LocalFilesIterator* LocalFS::list(char* rel, NetworkSharesHandler* handler, bool flag) {
    return list(std::string(rel), handler, flag);
}

LocalFilesIterator* LocalFS::list(NetworkSharesHandler* handler, bool flag) {
    return new FilesIterator(mRoot, "", this, flag, handler);
}

LocalFilesIterator* LocalFS::list(const std::string& rel, NetworkSharesHandler* handler,
                                  bool flag) {
    return new FilesIterator(mRoot + "/" + rel, rel, this, flag, handler);
}

bool LocalFS::createDir(const std::string& rel) {
    std::string path = mRoot + "/" + rel;
    if (isFolder(path)) return true;
    std::vector<std::string> parts;
    StringUtils::tokenize(path, parts, "/");
    // An absolute path gets its leading slash back. The prefix then grows by one component per
    // round, so a parent exists before its child is made.
    std::string prefix = path[0] == '/' ? "/" : "";
    for (const std::string& part : parts) {
        prefix += part;
        if (!isFolder(prefix)) {
            // Something that is not a folder in the way, or a failed create
            // that a racing creator did not make up for.
            bool exists = FSUtils::fileExists(prefix.c_str());
            if (exists || (!FSUtils::mkDir(prefix.c_str(), 0755, false) && !isFolder(prefix))) {
                DlogFunc(DLOG_ERROR, "Can't create directory \"%s\"", prefix.c_str());
                return false;
            }
        }
        prefix += "/";
    }
    return true;
}

std::string LocalFS::getSystemName() { return std::string(); }

void LocalFS::parseFullFileName(const std::string& full, std::string& relFolder,
                                std::string& name) {
    bool rootHasSlash = !mRoot.empty() && mRoot.back() == '/';
    // Both lengths are counted as if the path ended in a slash, so "/data" and "/data/" each give
    // 6 and compare as the same folder.
    size_t r = mRoot.size() + (rootHasSlash ? 0 : 1);
    size_t f = full.size() + ((!full.empty() && full.back() == '/') ? 0 : 1);
    if (f == r && full.compare(0, r - 1, mRoot, 0, r - 1) == 0) {
        DlogFunc(DLOG_WARNING, "parseFullFileName: Full path and FS path are the same: %s",
                 mRoot.c_str());
        relFolder.clear();
        name.clear();
        return;
    }
    // The root must be a whole leading part of full, ending at a "/".
    bool under = f >= r && full.compare(0, mRoot.size(), mRoot) == 0 &&
                 (rootHasSlash || full[mRoot.size()] == '/');
    // For the root "/data", "/data/a/b.txt" leaves "a/b.txt", which splits into "a" and "b.txt".
    // "/database/x" is not under it, because the character after the root is not a slash.
    std::string rest;
    if (!under) {
        DlogFunc(DLOG_WARNING,
                 "parseFullFileName: Full path %s is shorter than FS path %s or doesn't contain it",
                 full.c_str(), mRoot.c_str());
        // A path outside the root is split as it stands, so relFolder then holds its whole folder
        // part.
        rest = full;
    } else {
        rest = full.substr(r);
    }
    parseRelPathAndName(rest, relFolder, name);
}

void LocalFS::parseRealFullFileName(const std::string& full, std::string& relFolder,
                                    std::string& name) {
    std::string real = FSUtils::getRealPath(full.c_str());
    // When the path cannot be resolved, the text as given is parsed instead.
    parseFullFileName(real.empty() ? full : real, relFolder, name);
}

void LocalFS::parseRelPathAndName(const std::string& path, std::string& folder,
                                  std::string& name) {
    // "a/b/c" gives "a/b" and "c"; a path that ends in a slash gives an empty name.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
}

void LocalFS::parseRelPathToCloudDirSepPathAndName(const std::string& rel, std::string& folder,
                                                   std::string& name) {
    parseRelPathAndName(rel, folder, name);
}

eFileSystemRC LocalFS::deleteFile(std::string rel) {
    std::string path = mRoot + "/" + rel;
    if (!AuthZAccess::instance()->checkAccessForCurrentUser(path, true, false))
        return FS_RC_PERMISSION;
    int rc = FSUtils::deleteFile(path.c_str());
    printOnError(rc, "delete", path.c_str());
    return convertToFilesystemRc(rc);
}

eFileSystemRC LocalFS::renameFile(const std::string& relFrom, const std::string& relTo) {
    return renameFileFullName(mRoot + "/" + relFrom, mRoot + "/" + relTo);
}

eFileSystemRC LocalFS::renameFileFullName(std::string from, std::string to) {
    // Moving an item away changes its folder as much as arriving changes
    // the target's.
    AuthZAccess* access = AuthZAccess::instance();
    if (!access->checkAccessForCurrentUser(from, true, false) ||
        !access->checkAccessForCurrentUser(to, true, false))
        return FS_RC_PERMISSION;
    int rc = FSUtils::rename(from.c_str(), to.c_str(), false);
    printOnError(rc, "rename", from.c_str());
    return convertToFilesystemRc(rc);
}

eFileSystemRC LocalFS::copyFile(std::string relFrom, std::string relTo) {
    std::string from = mRoot + "/" + relFrom;
    std::string to = mRoot + "/" + relTo;
    AuthZAccess* access = AuthZAccess::instance();
    // The source is not changed by a copy, so its check passes false where the target's passes
    // true.
    if (!access->checkAccessForCurrentUser(from, false, false) ||
        !access->checkAccessForCurrentUser(to, true, false))
        return FS_RC_PERMISSION;
    // Every failure of the copy becomes FS_RC_ERROR; the locked and invalid-name results of the
    // other operations are not told apart here.
    return FSUtils::copy(from.c_str(), to.c_str()) != 0 ? FS_RC_ERROR : FS_RC_SUCCESS;
}

std::string LocalFS::FindNextAvailableFileName(const std::string& folder, const std::string& name,
                                               int n) {
    std::string path = folder + "/" + name;
    // The overload rewrites path in place, so the chosen name is read back from its last
    // component.
    FindNextAvailableFileName(path, n);
    return path.substr(path.rfind('/') + 1);
}

std::string LocalFS::FindNextAvailableFileName(std::string& path, int n) {
    size_t slash = path.rfind('/');
    // The folder is set aside so that dots and digits in it play no part in the numbering.
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // A free name comes back unchanged. With report.txt and report-1.txt taken and n = 1, the
    // rounds try those two and stop at report-2.txt.
    while (FSUtils::fileExists((folder + leaf).c_str())) {
        leaf = nextFreeCandidate(leaf, n);
        n = n == 1 ? 2 : n + 1;
    }
    path = folder + leaf;
    return path;
}

std::string LocalFS::getFileSystemErrorMsg(eFileSystemRC rc) {
    switch (rc) {
        case FS_RC_PERMISSION: return "Permission error";
        case FS_RC_LOCKED: return "File locked";
        case FS_RC_INVALID_NAME: return "Invalid file name";
        case FS_RC_EXISTS: return "File exist";
        // FS_RC_SUCCESS would land here too, so the text is meaningful after a failure.
        default: return "File system error";
    }
}

void LocalFS::printOnError(int rc, const char* operation, const char* path) {
    if (rc == 0) return;
    const char* suffix = rc == 1 ? ": file is locked" : (rc == 2 ? ": file name is invalid" : "");
    DlogFunc(DLOG_INFO, "Failed to %s file %s%s", operation, path, suffix);
}

// Translates the FSUtils results, the same numbers printOnError words for the log.
// FS_RC_PERMISSION does not come from here but from the access checks made before the operation.
eFileSystemRC LocalFS::convertToFilesystemRc(int rc) {
    switch (rc) {
        case 0: return FS_RC_SUCCESS;
        case 1: return FS_RC_LOCKED;
        case 2: return FS_RC_INVALID_NAME;
        default: return FS_RC_ERROR;
    }
}

// ---- Folder iteration

LocalFS::FilesIterator::FilesIterator(const std::string& fullPath, const std::string& relFolder,
                                      LocalFS* fs, bool flag, NetworkSharesHandler* handler)
    : mFullPath(fullPath),
      mRelFolder(relFolder),
      mCursor(nullptr),
      mFolderFd(-1),
      mFs(fs),
      mFlag(flag),
      mCheckAccess(fs && fs->getCheckAccess()),
      mHandler(handler),
      mStarted(false),
      mAtEnd(false),
      mReadError(0),
      mAheadNext(0) {}

LocalFS::FilesIterator::~FilesIterator() {
    FSUtils::deleteDirCursor(mCursor);
    // This descriptor is a duplicate with a life of its own, so it is closed apart from the
    // cursor.
    if (mFolderFd >= 0) ::close(mFolderFd);
}

bool LocalFS::FilesIterator::nextImpl() { return nextImpl(static_cast<FSUtils::fileType>(-1)); }

bool LocalFS::FilesIterator::nextImpl(FSUtils::fileType type) {
    for (;;) {
        // A new batch is read once the last one is used up; false means the folder has ended.
        if (mAheadNext == mAhead.size() && !readAhead(type)) return false;
        const ListedEntry& entry = mAhead[mAheadNext++];
        // The lstat of a mount point reports the device of the file system mounted there, so the
        // folder entry itself reveals the share. Without a handler nothing is skipped.
        if (mHandler && entry.info.type == FSUtils::DIR_TYPE && mHandler->isNetworkMount(static_cast<long>(entry.info.dev))) {
            if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Iterator skipping network mount - %s", fullNameOf(entry.name).c_str());
            continue;
        }
        mFile.setListed(mRelFolder, entry.name, mFs, entry.info);
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "next in iterator: file: %s (path: %s)", entry.name.c_str(),
                     mFullPath.c_str());
        return true;
    }
}

bool LocalFS::FilesIterator::readAhead(FSUtils::fileType type) {
    mAhead.clear();
    mAheadNext = 0;
    // An empty batch is not the end: the access check may have dropped all of its entries while
    // more follow. With 300 readable entries the batches hold 256 and 44, and the next call
    // answers false.
    while (mAhead.empty()) {
        if (mReadError != 0) {
            const int err = mReadError;
            // Cleared before the throw, so one read error is thrown once.
            mReadError = 0;
            throw FilesIteratorFailedEx("Failed to read next file in dir - " + systemErrorText(err),
                                        mFullPath, mFile.getName());
        }
        if (mAtEnd) return false;
        listAhead(type);
        if (mCheckAccess) keepReadable();
    }
    return true;
}

void LocalFS::FilesIterator::listAhead(FSUtils::fileType type) {
    std::string name;
    while (mAhead.size() < kReadAhead) {
        const int rc = readName(type, name);
        if (rc < 0) {
            // Kept here because the access check that follows may change errno, and the entries
            // already read are handed out before the error is thrown.
            mReadError = errno;
            return;
        }
        if (rc == 0) {
            // The cursor has closed itself at the end of the listing, so the pointer is dropped to
            // keep the destructor from using it again.
            mCursor = nullptr;
            mAtEnd = true;
            return;
        }
        // Skipped before it enters the batch, so it costs no lstat and takes no place.
        if (name == "Dr Watson") continue;
        // One lstat per entry, relative to the open folder, serves the
        // access check (made relative to it too) and the entry's information.
        mAhead.push_back({name, {}});
        FSUtils::getFileInfoAt(mFolderFd, name, fullNameOf(name), mAhead.back().info, mXattrReading);
    }
}

int LocalFS::FilesIterator::readName(FSUtils::fileType type, std::string& name) {
    if (mStarted) return mCursor ? FSUtils::getNextFileInDir(&mCursor, name, type) : 0;
    // Set before the open, so a failed open is not tried again; with no cursor, later calls answer
    // 0, the end of the listing.
    mStarted = true;
    const int rc = FSUtils::getFirstFileInDir(mFullPath.c_str(), &mCursor, name, type);
    if (rc != 1) {
        if (rc == 0) return 0;
        throw FilesIteratorFailedEx("Failed to open dir " + mFullPath + " - " + systemErrorText(errno), mFullPath, "");
    }
    // The entries are checked by the folder's descriptor, which skips the
    // folders on the way: one check of the folder's own path covers them,
    // and refuses every entry when it fails.
    const bool searchable = !mCheckAccess || AuthZAccess::instance()->checkSearchAccessForCurrentUser(mFullPath);
    // The duplicate stays usable after the cursor closes its own descriptor, and the close-on-exec
    // flag keeps it out of programs the process starts.
    if (searchable) mFolderFd = ::fcntl(FSUtils::dirCursorFd(mCursor), F_DUPFD_CLOEXEC, 0);
    // The open has already delivered the first name, so rc is 1 here and name is filled.
    if (searchable && mFolderFd >= 0) return rc;
    // Read before the cursor is deleted, which may overwrite errno.
    const int err = errno;
    FSUtils::deleteDirCursor(mCursor);
    mCursor = nullptr;
    // A folder the user may not search looks like an empty one; no exception is thrown.
    if (!searchable) return 0;
    throw FilesIteratorFailedEx("Failed to open dir " + mFullPath + " - " + systemErrorText(err), mFullPath, "");
}

void LocalFS::FilesIterator::keepReadable() {
    // The answers are matched to the entries by position, so mAhead must not change between the
    // check and the loop.
    const std::vector<bool> readable = AuthZAccess::instance()->checkReadAccessForCurrentUser(mFolderFd, mAhead);
    size_t kept = 0;
    for (size_t i = 0; i < mAhead.size(); ++i) {
        if (!readable[i]) continue;
        // Kept entries move down in listing order: with the answers yes, no, yes the third entry
        // moves to the second place and the batch shrinks to two. The test avoids moving an entry
        // onto itself, which could lose its name.
        if (kept != i) mAhead[kept] = std::move(mAhead[i]);
        ++kept;
    }
    mAhead.resize(kept);
}

std::string LocalFS::FilesIterator::fullNameOf(const std::string& name) const {
    // Adds a slash only where one is needed, so the folder "/" gives "/etc" and not "//etc".
    return (!mFullPath.empty() && mFullPath.back() == '/' ? mFullPath : mFullPath + "/") + name;
}

// Reads errno as it stands, so it must be asked before another call changes it.
void LocalFS::FilesIterator::getErrorMessage(std::string& out) { out = systemErrorText(errno); }
