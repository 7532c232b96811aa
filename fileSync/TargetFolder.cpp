#include "fileSync/TargetFolder.h"

#include "common/Exception.h"
#include "common/FSUtils.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

namespace {

int openFolder(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The whole path in one call, refusing any link on the way as the walk
// does: a restore opens a file's folder once per file. -1 when the folder
// is missing or the kernel has no openat2: the walk then decides.
int openExisting(int at, const std::string& rel, unsigned long long resolve = RESOLVE_BENEATH) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, at, rel.c_str(), &how, sizeof how));
#else
    (void)at;
    (void)rel;
    (void)resolve;
    return -1;
#endif
}

// Root and rel in one call where no link leads to the root either, which
// spares the root's own open and close on every file of a download; a
// plain rel cannot climb out of it. -1 otherwise: the root is then opened
// on its own, through its links.
int openWithoutLinks(const std::string& root, const std::string& rel) {
    if (root.empty()) return -1;
    return openExisting(AT_FDCWD, root + "/" + rel, 0);
}

bool isPlainPath(const std::string& rel) {
    for (size_t start = 0; start < rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const size_t length = end - start;
        if (length == 0 || (length == 1 && rel[start] == '.') || (length == 2 && rel.compare(start, 2, "..") == 0))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

TargetFolder::TargetFolder(const std::string& root, const std::string& rel, bool create) {
    if (!rel.empty()) {
        if (!isPlainPath(rel)) throw Exception("Unsafe folder " + rel + " under " + root);
        mFd = openWithoutLinks(root, rel);
        if (mFd >= 0) return;
    }
    mFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mFd < 0) throw Exception("Failed to open folder " + root, std::strerror(errno));
    if (rel.empty()) return;
    const int folder = openExisting(mFd, rel);
    if (folder >= 0) {
        ::close(mFd);
        mFd = folder;
        return;
    }
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string component = rel.substr(start, end - start);
        start = end + 1;
        int next = openFolder(mFd, component.c_str());
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(mFd, component.c_str(), 0755) != 0 && errno != EEXIST) {
                const int error = errno;
                ::close(mFd);
                throw Exception("Failed to create folder " + rel + " under " + root, std::strerror(error));
            }
            next = openFolder(mFd, component.c_str());
        }
        const int error = errno;
        ::close(mFd);
        mFd = next;
        if (mFd < 0) throw Exception("Failed to open folder " + rel + " under " + root, std::strerror(error));
    }
}

TargetFolder::TargetFolder(const TargetFolder& parent, const std::string& name) {
    if (!isPlainPath(name) || name.empty() || name.find('/') != std::string::npos)
        throw Exception("Unsafe folder " + name);
    mFd = openFolder(parent.mFd, name.c_str());
    if (mFd < 0) throw Exception("Failed to open folder " + name, std::strerror(errno));
}

TargetFolder::~TargetFolder() {
    if (mFd >= 0) ::close(mFd);
}

namespace {

constexpr size_t kRandomLetters = 6;

// As much of base as leaves the whole temporary name within a file name's
// limit, cut between characters: a name near the limit must still download.
std::string tempBase(const std::string& base) {
    const size_t room = NAME_MAX - std::strlen(FSUtils::TEMP_PREFIX) - 1 - kRandomLetters;
    if (base.size() <= room) return base;
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    return base.substr(0, cut);
}

// Seeded once per thread: a restore names one temporary file per file, and a
// fresh seed costs a read of the kernel's random source each time.
std::string tempCandidate(const std::string& base) {
    static thread_local std::mt19937 random{std::random_device{}()};
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string candidate = std::string(FSUtils::TEMP_PREFIX) + tempBase(base) + ".";
    for (size_t i = 0; i < kRandomLetters; ++i) candidate += kLetters[random() % (sizeof kLetters - 1)];
    return candidate;
}

}  // namespace

int TargetFolder::createTempLink(const std::string& target, const std::string& base, std::string& name) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = tempCandidate(base);
        if (::symlinkat(target.c_str(), mFd, candidate.c_str()) == 0) {
            name = candidate;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

FILE* TargetFolder::createTempFile(const std::string& base, std::string& name) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = tempCandidate(base);
        const int fd = ::openat(mFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        FILE* file = ::fdopen(fd, "wb");
        if (!file) {
            ::close(fd);
            ::unlinkat(mFd, candidate.c_str(), 0);
            return nullptr;
        }
        name = candidate;
        return file;
    }
    return nullptr;
}

FILE* TargetFolder::createUnnamedFile() const {
    // Without O_EXCL, so that the file may take a name later.
    const int fd = ::openat(mFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return file;
}

int TargetFolder::nameUnnamed(int descriptor, const std::string& name) const {
    // AT_EMPTY_PATH spares a walk through /proc, but the kernel answers it
    // with ENOENT to a process without CAP_DAC_READ_SEARCH; once the /proc
    // entry has named a file after that answer, the process uses only that.
    static std::atomic<bool> emptyPathRefused{false};
    if (!emptyPathRefused.load(std::memory_order_relaxed)) {
        if (::linkat(descriptor, "", mFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT) return errno;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    if (::linkat(AT_FDCWD, path.c_str(), mFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    emptyPathRefused.store(true, std::memory_order_relaxed);
    return 0;
}

int TargetFolder::nameUnnamedTemp(int descriptor, const std::string& base, std::string& name) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = tempCandidate(base);
        const int error = nameUnnamed(descriptor, candidate);
        if (error == 0) {
            name = candidate;
            return 0;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

bool TargetFolder::stat(const std::string& name, struct stat& info) const {
    return ::fstatat(mFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TargetFolder::fileInfo(const std::string& name, FSUtils::FileInfo& info, FSUtils::XattrReading reading) const {
    return FSUtils::getFileInfoAt(mFd, name, boundPath() + "/" + name, info, reading);
}

bool TargetFolder::identify(const std::string& name, FSUtils::FileInfo& info, FileUniqueId& id) const {
    struct statfs fs;
    if (!FSUtils::getFileInfoAt(mFd, name, boundPath() + "/" + name, info, FSUtils::XATTR_PRESENCE) ||
        ::fstatfs(mFd, &fs) != 0)
        return false;
    id = FileUniqueId(static_cast<long long>(info.inode), reinterpret_cast<const unsigned char*>(&fs.f_fsid),
                      static_cast<int>(sizeof(fs.f_fsid)));
    return true;
}

int TargetFolder::renameTo(const std::string& from, const TargetFolder& folder, const std::string& to) const {
    return ::renameat(mFd, from.c_str(), folder.mFd, to.c_str()) == 0 ? 0 : errno;
}

int TargetFolder::renameNoReplace(const std::string& from, const TargetFolder& folder, const std::string& to) const {
    if (::renameat2(mFd, from.c_str(), folder.mFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a new link fails as well when the
    // name is taken, and the temporary name goes once the link is made.
    if (::linkat(mFd, from.c_str(), folder.mFd, to.c_str(), 0) != 0) return errno;
    // The item is in place either way; a temporary name left behind is what
    // a crash leaves too, and no scan takes it for a user's file.
    (void)::unlinkat(mFd, from.c_str(), 0);
    return 0;
}

DurableFile::Result TargetFolder::replaceDurably(const std::string& temp, const std::string& name) const {
    return DurableFile::replaceAt(mFd, temp, name);
}

int TargetFolder::sync() const { return DurableFile::syncFolder(mFd) == 0 ? 0 : errno; }

int TargetFolder::remove(const std::string& name) const {
    return ::unlinkat(mFd, name.c_str(), 0) == 0 ? 0 : errno;
}

int TargetFolder::removeDir(const std::string& name) const {
    return ::unlinkat(mFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int TargetFolder::makeDir(const std::string& name, unsigned mode) const {
    return ::mkdirat(mFd, name.c_str(), mode) == 0 ? 0 : errno;
}

int TargetFolder::openEntry(const std::string& name) const {
    return ::openat(mFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

int TargetFolder::symlink(const std::string& target, const std::string& name) const {
    struct stat info;
    if (stat(name, info) && !S_ISDIR(info.st_mode) && ::unlinkat(mFd, name.c_str(), 0) != 0) return errno;
    return ::symlinkat(target.c_str(), mFd, name.c_str()) == 0 ? 0 : errno;
}

bool TargetFolder::readlink(const std::string& name, std::string& target, size_t capacity) const {
    std::string buffer(capacity + 1, '\0');
    const ssize_t length = ::readlinkat(mFd, name.c_str(), &buffer[0], buffer.size());
    if (length < 0 || static_cast<size_t>(length) > capacity) return false;
    target.assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

FILE* TargetFolder::openForReading(const std::string& name) const {
    const int fd = ::openat(mFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
}

int TargetFolder::setModifiedTime(const std::string& name, long long seconds) const {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    return ::utimensat(mFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

namespace {

// A set-id bit on an entry whose owner is not the recorded one would hand
// the rights of whoever restored it to its content.
unsigned modeAfterChown(int chownResult, unsigned mode) {
    return chownResult == 0 ? mode & 07777 : mode & 01777;
}

// Whether this process may give a file to another owner (CAP_CHOWN in
// its effective set): without it, an owner left as it was is by design.
bool mayGiveFilesAway() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

// Ids of -1 change no owner: the call would only cost a system call.
bool keepsOwner(unsigned uid, unsigned gid) {
    return uid == static_cast<unsigned>(-1) && gid == static_cast<unsigned>(-1);
}

}  // namespace

int TargetFolder::setPermissions(const std::string& name, unsigned mode, unsigned uid, unsigned gid) const {
    // Only the owner's own ids can be given back without privileges.
    const int owned = keepsOwner(uid, gid) ? 0 : ::fchownat(mFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    const int ownerError = owned == 0 ? 0 : errno;
    if (ownerError != 0 && ownerError != EPERM) return ownerError;
    if (::fchmodat(mFd, name.c_str(), modeAfterChown(owned, mode), 0) != 0) return errno;
    return ownerError == EPERM && mayGiveFilesAway() ? EPERM : 0;
}

int TargetFolder::setOwnModifiedTime(long long seconds) const { return setModifiedTimeOf(mFd, seconds); }

int TargetFolder::setOwnPermissions(unsigned mode, unsigned uid, unsigned gid) const {
    return setPermissionsOf(mFd, mode, uid, gid);
}

int TargetFolder::setModifiedTimeOf(int descriptor, long long seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    return ::futimens(descriptor, times) == 0 ? 0 : errno;
}

int TargetFolder::setPermissionsOf(int descriptor, unsigned mode, unsigned uid, unsigned gid) {
    const int owned = keepsOwner(uid, gid) ? 0 : ::fchown(descriptor, uid, gid);
    const int ownerError = owned == 0 ? 0 : errno;
    if (ownerError != 0 && ownerError != EPERM) return ownerError;
    if (::fchmod(descriptor, modeAfterChown(owned, mode)) != 0) return errno;
    return ownerError == EPERM && mayGiveFilesAway() ? EPERM : 0;
}

std::string TargetFolder::boundPath() const { return "/proc/self/fd/" + std::to_string(mFd); }
