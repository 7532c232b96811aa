/*
 * Runs file system steps on an item named by a synced folder's root and a relative path. The path
 * is checked and cut into parent and last name, the parent is opened as a TargetFolder, and the
 * step then acts on the bare name inside that open folder. Read-only questions about an item right
 * below the root skip the open and use the path directly, while the changing steps open the root
 * as the parent. No state is kept between calls, so each call opens its parent anew and an answer
 * may be outdated by the next one.
 */
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FileAcls.h"
#include "common/StringUtils.h"
#include "common/XattrNames.h"
#include "fileSync/TargetFolder.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Splits rel into its parent and last name; false for an unsafe path.
bool split(const std::string& rel, std::string& parent, std::string& name) {
    // The root itself has no last name, so "" is refused here although isSafeRelative accepts it;
    // callers that allow the root handle it before they call split.
    if (rel.empty() || !SyncFolderOps::isSafeRelative(rel)) return false;
    // "a/b/c.txt" has its last slash at 3, giving parent "a/b" and name "c.txt"; "c.txt" has none
    // and gives parent "", which stands for the root.
    const size_t slash = rel.rfind('/');
    parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return true;
}

// An item right below the root is reached by its path: the root is opened
// through its links as TargetFolder opens it, and no link at the item's own
// name is followed, so the answers are those of the open root's.
std::string topLevelPath(const std::string& root, const std::string& name) { return root + "/" + name; }

// Turns the exception of a folder that cannot be opened into null, so that the bool and error code
// callers never throw for it; each of them must test the pointer before use.
std::unique_ptr<TargetFolder> openParent(const std::string& root, const std::string& parent) {
    try {
        return std::make_unique<TargetFolder>(root, parent, false);
    } catch (const Exception& e) {
        DlogFunc(DLOG_INFO, "SyncFolderOps: %s", e.what());
        return nullptr;
    }
}

// Reads one integer in the machine's own byte order and moves the cursor past it; on false neither
// the cursor nor value has changed. The copy is needed because the integers follow names of any
// length and so may lie unaligned.
bool readInt32(const char*& at, const char* end, int32_t& value) {
    if (end - at < static_cast<long>(sizeof(int32_t))) return false;
    std::memcpy(&value, at, sizeof(int32_t));
    at += sizeof(int32_t);
    return true;
}

}  // namespace

// Walks the path one component at a time and compares whole components, so "..b" passes while ".."
// fails. In "a//b" the second component starts and ends at 2, is empty and fails; a leading or
// trailing slash fails the same way.
bool SyncFolderOps::isSafeRelative(const std::string& rel) {
    if (rel.empty()) return true;
    // The C calls further down would stop at a NUL and act on a shorter name than the one checked
    // here.
    if (rel.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = rel.find('/', start);
        const std::string component = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Errors without a case of their own, such as ENOENT or ENOSPC, become the general FS_RC_ERROR;
// remove therefore deals with ENOENT and a folder that is not empty before it asks here.
eFileSystemRC SyncFolderOps::fromErrno(int error) {
    switch (error) {
    case 0:
        return FS_RC_SUCCESS;
    case EACCES:
    case EPERM:
    case EROFS:
        return FS_RC_PERMISSION;
    case EBUSY:
    case ETXTBSY:
        return FS_RC_LOCKED;
    case ENAMETOOLONG:
    case EINVAL:
        return FS_RC_INVALID_NAME;
    default:
        return FS_RC_ERROR;
    }
}

bool SyncFolderOps::stat(const std::string& root, const std::string& rel, struct stat& info) {
    // The root may itself be a link and is followed; items below it are not, hence lstat further
    // down.
    if (rel.empty()) return ::stat(root.c_str(), &info) == 0;
    std::string parent, name;
    if (!split(rel, parent, name)) return false;
    if (parent.empty()) return ::lstat(topLevelPath(root, name).c_str(), &info) == 0;
    std::unique_ptr<TargetFolder> folder = openParent(root, parent);
    return folder && folder->stat(name, info);
}

bool SyncFolderOps::exists(const std::string& root, const std::string& rel) {
    struct stat info;
    return stat(root, rel, info);
}

bool SyncFolderOps::fileInfo(const std::string& root, const std::string& rel, FSUtils::FileInfo& info,
                             FSUtils::XattrReading reading) {
    std::string parent, name;
    if (!split(rel, parent, name)) return false;
    if (parent.empty()) {
        const std::string path = topLevelPath(root, name);
        return FSUtils::getFileInfoAt(AT_FDCWD, path, path, info, reading);
    }
    std::unique_ptr<TargetFolder> folder = openParent(root, parent);
    return folder && folder->fileInfo(name, info, reading);
}

bool SyncFolderOps::isDirectory(const std::string& root, const std::string& rel) {
    struct stat info;
    return stat(root, rel, info) && S_ISDIR(info.st_mode);
}

FileUniqueId SyncFolderOps::uniqueId(const std::string& root, const std::string& rel) {
    if (rel.empty()) return FSUtils::getFileUniqueID(root.c_str());
    std::string parent, name;
    if (!split(rel, parent, name)) return FileUniqueId();
    if (parent.empty()) return FSUtils::getFileUniqueID(topLevelPath(root, name).c_str());
    std::unique_ptr<TargetFolder> folder = openParent(root, parent);
    if (!folder) return FileUniqueId();
    // Built on the open folder's boundPath instead of root and parent, so folder has to stay alive
    // until the call returns.
    return FSUtils::getFileUniqueID((folder->boundPath() + "/" + name).c_str());
}

eFileSystemRC SyncFolderOps::remove(const std::string& root, const std::string& rel) {
    std::string parent, name;
    if (!split(rel, parent, name)) return FS_RC_INVALID_NAME;
    std::unique_ptr<TargetFolder> folder = openParent(root, parent);
    if (!folder) return FS_RC_ERROR;
    struct stat info;
    // Nothing to stat counts as already removed, which lets a repeated delete succeed.
    if (!folder->stat(name, info)) return FS_RC_SUCCESS;
    const int error = S_ISDIR(info.st_mode) ? folder->removeDir(name) : folder->remove(name);
    // The item can vanish between the stat above and the delete; the result wanted is the same.
    if (error == ENOENT) return FS_RC_SUCCESS;
    if (error != 0) DlogFunc(DLOG_ERROR, "Failed to delete %s/%s: %s", root.c_str(), rel.c_str(), strerror(error));
    // A folder that still holds items stays; it counts as locked like any
    // other item that cannot go.
    return error == 0 ? FS_RC_SUCCESS : (error == ENOTEMPTY || error == EEXIST) ? FS_RC_LOCKED : fromErrno(error);
}

eFileSystemRC SyncFolderOps::rename(const std::string& root, const std::string& from, const std::string& to) {
    std::string fromParent, fromName, toParent, toName;
    // Both paths must pass before either parent is opened, and the target's parent must already
    // exist, as nothing here creates it.
    if (!split(from, fromParent, fromName) || !split(to, toParent, toName)) return FS_RC_INVALID_NAME;
    std::unique_ptr<TargetFolder> source = openParent(root, fromParent);
    std::unique_ptr<TargetFolder> target = openParent(root, toParent);
    if (!source || !target) return FS_RC_ERROR;
    const int error = source->renameTo(fromName, *target, toName);
    if (error != 0)
        DlogFunc(DLOG_ERROR, "Failed to rename %s to %s under %s: %s", from.c_str(), to.c_str(), root.c_str(),
                 strerror(error));
    return fromErrno(error);
}

bool SyncFolderOps::makeDir(const std::string& root, const std::string& rel, unsigned mode) {
    std::string parent, name;
    if (!split(rel, parent, name)) return false;
    std::unique_ptr<TargetFolder> folder = openParent(root, parent);
    if (!folder) return false;
    const int error = folder->makeDir(name, mode);
    if (error == 0) return true;
    struct stat info;
    // A folder made earlier or by someone else meanwhile is as good as a new one, but its mode is
    // left alone; a file of that name gives false.
    return error == EEXIST && folder->stat(name, info) && S_ISDIR(info.st_mode);
}

// The blob holds a count, then for each attribute a NUL-terminated name, a length and the value,
// then optionally an ACL length and the ACL. An attribute "user.a" with a 3-byte value takes 7 + 4
// + 3 = 14 bytes. Entries are applied as they are read, so those before a malformed one stay set
// when EINVAL is returned.
int SyncFolderOps::applyAttributes(int fd, const std::string& boundPath, const std::string& blob) {
    const char* at = blob.data();
    const char* end = at + blob.size();
    int32_t count = 0;
    if (!readInt32(at, end, count) || count < 0) return EINVAL;
    const std::string stubMark = XattrNames::stubMark();
    for (int32_t i = 0; i < count; ++i) {
        const void* nul = std::memchr(at, '\0', static_cast<size_t>(end - at));
        if (!nul) return EINVAL;
        const std::string name(at, static_cast<const char*>(nul));
        at = static_cast<const char*>(nul) + 1;
        int32_t length = 0;
        // The sign is tested before the length is used as a size, where a negative one would
        // become huge.
        if (!readInt32(at, end, length) || length < 0 || end - at < length) return EINVAL;
        // Other name spaces act with the rights of the agent (root), and a
        // stub mark would turn a real file into a placeholder.
        if (name.compare(0, 5, "user.") == 0 && name != stubMark &&
            ::fsetxattr(fd, name.c_str(), at, static_cast<size_t>(length), 0) != 0)
            DlogFunc(DLOG_ERROR, "setxattr %s failed: %s", name.c_str(), strerror(errno));
        // Skipped and failed attributes move the cursor too, otherwise the next name would be read
        // from inside this value.
        at += length;
    }
    int32_t aclLength = 0;
    // The ACL is optional: a blob that ends after the attributes, or whose ACL is cut short, still
    // returns 0 without one being set.
    if (readInt32(at, end, aclLength) && aclLength > 0 && end - at >= aclLength) {
        std::vector<char> acl(at, at + aclLength);
        FileAcls::set_acl(boundPath.c_str(), acl.data(), static_cast<unsigned long>(aclLength),
                          FileAcls::TYPE_EXTENDED);
    }
    return 0;
}

int SyncFolderOps::applyMetaData(const std::string& root, const std::string& rel, long long modifiedTime,
                                 unsigned mode, const std::string& attributesBase64) {
    struct stat rootInfo;
    if (::stat(root.c_str(), &rootInfo) != 0) return errno;
    std::string parent, name;
    if (!split(rel, parent, name)) return EINVAL;
    std::unique_ptr<TargetFolder> folder = openParent(root, parent);
    if (!folder) return ENOENT;
    struct stat info;
    if (!folder->stat(name, info)) return ENOENT;
    // A link is refused before the open, since times, owner and mode are meant for the item
    // itself.
    if (S_ISLNK(info.st_mode)) return ELOOP;
    const int fd = folder->openEntry(name);
    if (fd < 0) return errno;
    int error = 0;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modifiedTime);
    times[1].tv_nsec = 0;
    if (::futimens(fd, times) != 0) error = errno;
    // EPERM is tolerated because a process without the privilege cannot give files away; the later
    // steps still run, and error keeps the first failure.
    if (::fchown(fd, rootInfo.st_uid, rootInfo.st_gid) != 0 && errno != EPERM && error == 0) error = errno;
    // The mask drops the set-id and sticky bits: 04755 becomes 0755.
    if (::fchmod(fd, mode & 0777) != 0 && error == 0) error = errno;
    if (!attributesBase64.empty() && attributesBase64.compare(0, 4, "none") != 0) {
        const std::string blob = StringUtils::base64Decode(attributesBase64);
        // The ACL call takes a path, and this one leads to the file already open even if its name
        // has since been given to another item. It comes after fchmod, which would otherwise alter
        // the mask of an extended ACL.
        const int attrError = applyAttributes(fd, "/proc/self/fd/" + std::to_string(fd), blob);
        if (attrError != 0) DlogFunc(DLOG_ERROR, "Attributes of %s/%s are malformed", root.c_str(), rel.c_str());
    }
    ::close(fd);
    return error;
}
