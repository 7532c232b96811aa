/*
 * Reads and writes item status, extended attributes and ACLs, marks stubs, walks folders, and
 * creates, moves and deletes items. Failures mostly come back as return values with errno as the
 * reason, which ErrnoKeeper guards across logging and clean-up. Folder walks pass a cursor from
 * getFirstFileInDir to getNextFileInDir, which closes it at the end or on a failure. Stubs and
 * cross-device copies are built as temporary items beside their target and then renamed into
 * place. Attribute sets travel as one packed blob that getFileAdditionalAttr builds and
 * setFileAdditionalAttr unpacks.
 */
#include "common/FSUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "common/Dlog.h"
#include "common/FileAcls.h"
#include "common/FileUtils.h"
#include "common/FileXattrs.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/XattrNames.h"

const char* const MAC_CLOUD_NAME = "zovra.cloud.name";
const char* const CLOUD_DIR_SEP = "/";
const char* const FSUtils::ZOVRA_XATTR_STUB = "zovra.stub";
// Starts the names made by tmpFile and tmpDir when the caller passes no prefix of its own.
const char* const FSUtils::TEMP_PREFIX = ".zovra.tmp";

namespace {

// Drops the set-user-ID and set-group-ID bits and keeps the type, sticky and permission bits:
// 0104755 becomes 0100755. Two items that differ only in those two bits therefore compare equal in
// getAttrChanged.
const uint16_t kModeMask = 0xF3FF;
const char kStubValue = 'y';
const size_t kCopyPiece = 65536;

// Keeps errno across clean-up calls and traces.
class ErrnoKeeper {
public:
    // Saves at construction, so the object must be created before the first call that may change
    // errno; the old value returns when the scope ends.
    ErrnoKeeper() : mSaved(errno) {}
    ~ErrnoKeeper() { errno = mSaved; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int mSaved;
};

// Open flags of a C-library mode text, or -1 for a mode we do not know.
int fopenModeToOpenFlags(const char* mode) {
    struct ModeRow {
        const char* text;
        int flags;
    };
    // Rows are matched as prefixes in this order, so each "+" form must stand before its plain
    // form: with "r" first, "r+" would open read-only. The prefix match also lets "rb" and "wb"
    // find the "r" and "w" rows.
    static const ModeRow kRows[] = {
        {"r+", O_RDWR},
        {"r", O_RDONLY},
        {"w+", O_RDWR | O_CREAT | O_TRUNC},
        {"w", O_WRONLY | O_CREAT | O_TRUNC},
        {"a+", O_RDWR | O_CREAT | O_APPEND},
        {"a", O_WRONLY | O_CREAT | O_APPEND},
    };
    if (mode) {
        for (const ModeRow& row : kRows)
            if (std::strncmp(mode, row.text, std::strlen(row.text)) == 0)
                return row.flags | O_CLOEXEC;
    }
    DlogFunc(DLOG_ERROR, "%s:unknown mode %s", "fopenModeToOpenFlags", mode ? mode : "(null)");
    errno = EINVAL;
    return -1;
}

FSUtils::fileType typeOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FSUtils::FILE_TYPE;
    if (S_ISDIR(mode)) return FSUtils::DIR_TYPE;
    if (S_ISLNK(mode)) return FSUtils::LINK_TYPE;
    return FSUtils::OTHER_TYPE;
}

// Copies byte by byte because a blob packs its numbers behind names of any length, so they need
// not be aligned. The pointer moves on by four, ready for the next field.
int32_t readInt32(const char*& at) {
    int32_t value;
    std::memcpy(&value, at, sizeof(value));
    at += sizeof(value);
    return value;
}

// Writes in the machine's own byte order, which readInt32 expects back.
void appendInt32(std::vector<char>& blob, int32_t value) {
    const char* bytes = reinterpret_cast<const char*>(&value);
    blob.insert(blob.end(), bytes, bytes + sizeof(value));
}

// Gives "." for "x", "/" for "/x" and "/a" for "/a/b", so the result can be put in front of a new
// name in the same folder.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Cross-device moves: the tree is copied into a private folder on the
// target's file system, compared with its source, and only then put in
// place and the source removed, so a failed copy never costs data.
bool copyData(int in, int out) {
    std::vector<char> piece(kCopyPiece);
    for (;;) {
        ssize_t got = ::read(in, piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        // write may take less than it was given, so the rest is offered again from where it
        // stopped; an interrupted call is simply repeated.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, piece.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += put;
        }
    }
}

// The owner is set before the mode because a change of owner can clear the set-ID bits that chmod
// then puts back. EPERM is tolerated, so an unprivileged process still gets its copy, under its
// own ownership. Links skip chmod, which would act on their target.
bool applyStatus(const std::string& to, const struct stat& st, bool isLink) {
    if (lchown(to.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return false;
    if (!isLink && chmod(to.c_str(), st.st_mode & 07777) != 0) return false;
    timespec times[2] = {st.st_atim, st.st_mtim};
    return utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Recreates one item at a path that must not exist yet, and calls itself for folder entries.
// Attributes are copied before applyStatus, since the final mode may forbid writing them. On
// failure a partial tree stays behind for moveAcrossDevices to remove with its staging folder.
bool copyTree(const std::string& from, const std::string& to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        // The folder starts as 0700 so that entries can be created even if the source is
        // read-only. Its real mode and times come last, because adding entries would change the
        // modification time again.
        if (mkdir(to.c_str(), 0700) != 0) return false;
        void* cursor = nullptr;
        std::string name;
        int rc = FSUtils::getFirstFileInDir(from.c_str(), &cursor, name);
        for (; rc == 1; rc = FSUtils::getNextFileInDir(&cursor, name)) {
            if (!copyTree(from + "/" + name, to + "/" + name)) {
                ErrnoKeeper keep;
                FSUtils::deleteDirCursor(cursor);
                return false;
            }
        }
        // No cursor needs closing here: getNextFileInDir has already closed it when it answers 0
        // or -1. Only the early exit inside the loop has to do so.
        if (rc < 0) return false;
    } else if (S_ISREG(st.st_mode)) {
        int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return false;
        // O_EXCL refuses a name that already exists, and 0600 keeps the content private until
        // applyStatus sets the final mode.
        int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            ErrnoKeeper keep;
            ::close(in);
            return false;
        }
        // The data must reach the disk before the copy can count as good, because the source is
        // deleted later on the strength of it.
        bool ok = copyData(in, out) && ::fsync(out) == 0;
        ErrnoKeeper keep;
        ::close(in);
        // Some file systems report a failed write only at close, so this result counts too.
        if (::close(out) != 0) ok = false;
        if (!ok) return false;
    } else if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (!FSUtils::readlink(from, target) || ::symlink(target.c_str(), to.c_str()) != 0)
            return false;
    } else if (mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) {
        return false;
    }
    if (!S_ISLNK(st.st_mode) && FSUtils::copyFileAdditionalAttr(from.c_str(), to.c_str()) != 0)
        return false;
    return applyStatus(to, st, S_ISLNK(st.st_mode));
}

// Compares two files piece by piece. Two files of 100000 bytes are read as 65536 and then 34464
// bytes, and the short second piece ends the loop. A file that cannot be opened or read counts as
// different.
bool sameContent(const std::string& a, const std::string& b) {
    FILE* fa = FSUtils::openFile(a, "rb", true);
    FILE* fb = fa ? FSUtils::openFile(b, "rb", true) : nullptr;
    bool same = fa && fb;
    std::vector<char> pa(kCopyPiece), pb(kCopyPiece);
    while (same) {
        unsigned long ga = 0, gb = 0;
        if (FileUtils::readFromFileWithRC(fa, pa.data(), pa.size(), ga) != 0 ||
            FileUtils::readFromFileWithRC(fb, pb.data(), pb.size(), gb) != 0 || ga != gb ||
            std::memcmp(pa.data(), pb.data(), ga) != 0) {
            same = false;
            break;
        }
        if (ga < pa.size()) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

// Checks structure and content only: types, file sizes and bytes, link targets and folder entries.
// Owners, modes, times and attributes are not compared. Whatever cannot be read counts as a
// difference, so a doubtful copy never replaces its source.
bool sameTree(const std::string& from, const std::string& to) {
    struct stat a, b;
    if (lstat(from.c_str(), &a) != 0 || lstat(to.c_str(), &b) != 0) return false;
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
    if (S_ISREG(a.st_mode)) return a.st_size == b.st_size && sameContent(from, to);
    if (S_ISLNK(a.st_mode)) {
        std::string ta, tb;
        return FSUtils::readlink(from, ta) && FSUtils::readlink(to, tb) && ta == tb;
    }
    // Devices, FIFOs and sockets have no content to compare, so the matching type is enough.
    if (!S_ISDIR(a.st_mode)) return true;
    size_t sourceEntries = 0;
    void* cursor = nullptr;
    std::string name;
    int rc = FSUtils::getFirstFileInDir(from.c_str(), &cursor, name);
    for (; rc == 1; rc = FSUtils::getNextFileInDir(&cursor, name)) {
        ++sourceEntries;
        if (!sameTree(from + "/" + name, to + "/" + name)) {
            FSUtils::deleteDirCursor(cursor);
            return false;
        }
    }
    if (rc < 0) return false;
    // The first walk showed that every source entry has an equal in the target. Equal counts then
    // rule out extra entries there: 3 source names found and 3 target entries means the same set.
    size_t targetEntries = 0;
    rc = FSUtils::getFirstFileInDir(to.c_str(), &cursor, name);
    for (; rc == 1; rc = FSUtils::getNextFileInDir(&cursor, name)) ++targetEntries;
    return rc == 0 && targetEntries == sourceEntries;
}

// Returns -1 while the source is still untouched. After the copy is in place it returns what rm
// says about the source, so 1 means that the target is complete but the source could not be
// removed entirely.
int moveAcrossDevices(const char* from, const char* to) {
    // Staging beside the target puts the copy on the target's file system, so the later ::rename
    // can put it in place in one step.
    std::string staging = FSUtils::tmpDir(folderOf(to));
    if (staging.empty()) return -1;
    std::string copyPath = staging + "/item";
    bool ok = copyTree(from, copyPath);
    if (ok && !sameTree(from, copyPath)) {
        // A mismatch is no system error and may leave an unrelated errno, so one is set for the
        // caller to report.
        errno = EIO;
        ok = false;
    }
    if (ok && ::rename(copyPath.c_str(), to) != 0) ok = false;
    ErrnoKeeper keep;
    // Runs after success as well as failure: on success only the emptied folder is left, on
    // failure the partial copy goes with it. A failure here is logged but does not change the
    // result.
    if (FSUtils::rm(staging.c_str(), true, true) != 0)
        DlogFunc(DLOG_ERROR, "FSUtils::rename: cannot remove staging folder %s", staging.c_str());
    if (!ok) return -1;
    return FSUtils::rm(from, true, true);
}

}  // namespace

// ---- File information

namespace {

// A missing item is an ordinary answer and is not logged. errno survives the trace because callers
// such as isStub still look at it.
void logUnreadable(const char* path) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    ErrnoKeeper keep;
    DlogFunc(DLOG_ERROR, "getFileInfo: Failed to get file info for file %s. errno %d\n", path, errno);
}

// Fills everything from st except the attribute fields, for which path is read again, so both must
// describe the same item. additionalAttr is left empty; getFileInfo fills it on request.
void fileInfoOfStat(const char* path, const struct stat& st, FSUtils::FileInfo& info, FSUtils::XattrReading reading) {
    info.dev = static_cast<int64_t>(st.st_dev);
    info.type = typeOfMode(st.st_mode);
    // A folder's own size depends on the file system, so it is recorded as 0 and cannot make two
    // folders look different in getAttrChanged.
    info.size = info.type == FSUtils::DIR_TYPE ? 0 : static_cast<uint64_t>(st.st_size);
    info.blocks = static_cast<uint64_t>(st.st_blocks);
    info.writeTime = static_cast<int32_t>(st.st_mtime);
    info.accessTime = static_cast<uint64_t>(st.st_atime);
    info.changeTime = static_cast<uint64_t>(st.st_ctime);
    info.mode = static_cast<uint16_t>(st.st_mode & kModeMask);
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    // A folder normally has two links, its name and its own ".", so a link count of 2 gives 0. A
    // file with a single name gives -1.
    info.extraLinks = static_cast<int32_t>(st.st_nlink) - 2;
    info.inode = static_cast<uint64_t>(st.st_ino);
    info.additionalAttr.clear();
    // The mark is a user attribute any owner may set: a file with data
    // blocks is real content whatever it carries.
    const bool mayBeStub =
        info.type == FSUtils::DIR_TYPE || (info.type == FSUtils::FILE_TYPE && info.blocks == 0);
    // XATTR_PRESENCE looks at every item, while XATTR_STUB_MARKS looks only at those that could be
    // stubs, which saves an attribute call for each file with data blocks. hasXattr may thus be
    // false in that mode although attributes exist.
    info.hasXattr = (reading == FSUtils::XATTR_PRESENCE || (reading == FSUtils::XATTR_STUB_MARKS && mayBeStub)) &&
                    FileXattrs::has_xattr(path);
    // The mark itself is read only when some attribute is present, so ordinary items do not cost
    // this extra call.
    info.isStub = info.hasXattr && mayBeStub && FSUtils::_isStub(path);
}

}  // namespace

// On failure info stays as it was and errno tells why. withAttrs also loads the attribute values
// into info as base64, which costs a read of each value.
bool FSUtils::getFileInfo(const char* path, FileInfo& info, bool followLinks, bool withAttrs) {
    struct stat st;
    int rc = followLinks ? ::stat(path, &st) : lstat(path, &st);
    if (rc != 0) {
        logUnreadable(path);
        return false;
    }
    fileInfoOfStat(path, st, info, XATTR_PRESENCE);
    if (info.hasXattr && withAttrs) getFileAllAdditionalAttr(path, info);
    return true;
}

// The status comes from name below the open folder, which spares walking the whole path and still
// hits the right folder if it was renamed. Attributes and log lines use path, so path must lead to
// the same item. Links are not followed.
bool FSUtils::getFileInfoAt(int dirFd, const std::string& name, const std::string& path, FileInfo& info,
                            XattrReading reading) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        logUnreadable(path.c_str());
        return false;
    }
    fileInfoOfStat(path.c_str(), st, info, reading);
    return true;
}

// A type needs only the lstat: no attribute is read.
FSUtils::fileType FSUtils::getFileType(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        logUnreadable(path);
        return NO_INFO;
    }
    return typeOfMode(st.st_mode);
}

bool FSUtils::fileExists(const char* path) { return getFileType(path) != NO_INFO; }

// An item that is missing or unreadable yields a default-constructed id; call getItemPresence
// directly where the difference matters.
FileUniqueId FSUtils::getFileUniqueID(const char* path) {
    FileUniqueId id;
    getItemPresence(path, &id);
    return id;
}

FSUtils::ItemPresence FSUtils::getItemPresence(const char* path, FileUniqueId* id) {
    // One descriptor for both answers, so inode and file system belong to
    // the same item even while it is being replaced.
    const int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // Only ENOENT and ENOTDIR prove that the item is absent. Other errors, such as a folder
    // without search permission, mean unknown and must not be taken for a deletion.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ITEM_MISSING : ITEM_UNREADABLE;
    struct stat st;
    struct statfs fs;
    const bool read = ::fstat(fd, &st) == 0 && ::fstatfs(fd, &fs) == 0;
    {
        ErrnoKeeper keep;
        ::close(fd);
    }
    if (!read) return ITEM_UNREADABLE;
    // The id is written only for ITEM_PRESENT; with the other answers the caller's object is
    // unchanged. A null id asks for presence alone.
    if (id)
        *id = FileUniqueId(static_cast<long long>(st.st_ino), reinterpret_cast<const unsigned char*>(&fs.f_fsid),
                           static_cast<int>(sizeof(fs.f_fsid)));
    return ITEM_PRESENT;
}

bool FSUtils::isSpecialSystemFile(const char*) { return false; }

bool FSUtils::isSpecialSystemFile(FileInfo&) { return false; }

void FSUtils::getFileAllAdditionalAttr(const char* path, FileInfo& info) {
    // An empty set of names selects all attributes.
    getFileAdditionalAttr(path, std::set<std::string>(), info);
}

void FSUtils::getFileAdditionalAttr(const char* path, const std::set<std::string>& names,
                                    FileInfo& info) {
    // Cleared first, so a failed read or an item without attributes leaves an empty text, not one
    // from an earlier item.
    info.additionalAttr.clear();
    std::vector<char> blob;
    if (getFileAdditionalAttr(path, names, blob) && !blob.empty()) {
        info.additionalAttr =
            StringUtils::base64Encode(blob.data(), static_cast<unsigned>(blob.size()));
        info.hasXattr = true;
    }
}

// Packs a count, then for each attribute its name with a closing zero, a four-byte length and the
// value, and last a length and the ACL if there is one. A lone "user.a" holding "xy" takes 4 + 7 +
// 4 + 2 = 17 bytes. False means that something could not be read, and blob may then be half built.
bool FSUtils::getFileAdditionalAttr(const char* path, const std::set<std::string>& names,
                                    std::vector<char>& blob) {
    std::vector<char> list;
    if (FileXattrs::get_xattr_names(path, list) < 0) return false;
    std::vector<std::string> kept;
    // The names come as one run of zero-terminated texts. For "user.a" and "user.b" pos goes 0, 7,
    // 14 and stops at the end of the list.
    for (size_t pos = 0; pos < list.size(); pos += std::strlen(list.data() + pos) + 1) {
        std::string name(list.data() + pos);
        if (names.empty() || names.count(name)) kept.push_back(name);
    }
    long aclSize = FileAcls::get_acls_len(path, FileAcls::TYPE_EXTENDED);
    // With nothing to store the call succeeds and does not touch blob, so callers pass an empty
    // one and test it with empty().
    if (kept.empty() && aclSize == 0) return true;
    blob.clear();
    appendInt32(blob, static_cast<int32_t>(kept.size()));
    for (const std::string& name : kept) {
        std::string value;
        if (FileXattrs::get_xattr_data(path, name.c_str(), value, true) < 0) return false;
        blob.insert(blob.end(), name.begin(), name.end());
        blob.push_back('\0');
        appendInt32(blob, static_cast<int32_t>(value.size()));
        blob.insert(blob.end(), value.begin(), value.end());
    }
    if (aclSize > 0) {
        std::vector<char> acl(static_cast<size_t>(aclSize));
        unsigned long length = acl.size();
        if (!FileAcls::get_acl(path, acl.data(), length, FileAcls::TYPE_EXTENDED)) return false;
        appendInt32(blob, static_cast<int32_t>(length));
        blob.insert(blob.end(), acl.begin(), acl.begin() + static_cast<long>(length));
    }
    return true;
}

// Walks the entries of a blob in the layout of getFileAdditionalAttr until name matches.
// valueLength is set only on a match, so false with a length above outSize means that the buffer
// was too small, and a larger one will do. The copied value gets no closing zero.
bool FSUtils::getAdditionalAttrByName(const char* blob, const char* name, char* out,
                                      int outSize, int& valueLength) {
    if (!blob || !name) return false;
    const char* at = blob;
    int32_t count = readInt32(at);
    for (int32_t i = 0; i < count; ++i) {
        const char* entryName = at;
        at += std::strlen(entryName) + 1;
        int32_t length = readInt32(at);
        if (std::strcmp(entryName, name) == 0) {
            valueLength = length;
            if (length > outSize) return false;
            std::memcpy(out, at, static_cast<size_t>(length));
            return true;
        }
        at += length;
    }
    return false;
}

// Answers 2 for a difference in type, size, time, owner or mode, 1 when only the extended
// attributes differ, and 0 for no difference. The order matters: an item that differs in both ways
// is reported as 2.
int FSUtils::FileInfo::getAttrChanged(const FileInfo& a, const FileInfo& b,
                                      bool withOwnerAndAttrs) {
    // A folder's modification time changes whenever an entry is added or removed, so it says
    // nothing about the folder itself and is skipped.
    if ((b.type != DIR_TYPE && a.writeTime != b.writeTime) || a.type != b.type ||
        a.size != b.size)
        return 2;
    if (!withOwnerAndAttrs) return 0;
    if (a.uid != b.uid || a.gid != b.gid || a.mode != b.mode) return 2;
    auto hasAttrs = [](const FileInfo& f) {
        // Text that starts with "none" counts as having no attributes, so such an item equals one
        // whose hasXattr is false.
        return f.hasXattr && f.additionalAttr.compare(0, 4, "none") != 0;
    };
    bool aHas = hasAttrs(a), bHas = hasAttrs(b);
    if (aHas != bHas) return 1;
    // The decoded bytes are compared, with an empty text standing for a side without attributes;
    // two sides without any therefore come out equal.
    std::string da = aHas ? StringUtils::base64Decode(a.additionalAttr) : std::string();
    std::string db = bHas ? StringUtils::base64Decode(b.additionalAttr) : std::string();
    return da == db ? 0 : 1;
}

// ---- Attribute writing

bool FSUtils::setFileAdditionalAttr(const char* path, const char* blob, unsigned long length,
                                    bool removeOthers, bool) {
    // A blob holds at least its count, so an empty one is refused here; copyFileAdditionalAttr
    // checks for that before it calls.
    if (!blob || length == 0) {
        DlogFunc(DLOG_ERROR, "setFileAdditionalAttr failed: illegal buffer");
        return false;
    }
    // Removal must come before the loop, or it would take the new attributes with it.
    if (removeOthers) FileXattrs::removeAll_xattr(path);
    const char* at = blob;
    const char* end = blob + length;
    // The rest relies on the exact layout that getFileAdditionalAttr writes. Entries are applied
    // one at a time, so after a failure those set earlier remain on the file.
    int32_t count = readInt32(at);
    for (int32_t i = 0; i < count; ++i) {
        const char* name = at;
        at += std::strlen(name) + 1;
        int32_t valueLength = readInt32(at);
        if (FileXattrs::set_xattr(path, name, at, static_cast<unsigned long>(valueLength)) != 0) {
            DlogFunc(DLOG_ERROR,
                     "FSUtils::setFileAdditionalAttr: set_xattr %s on file %s failed. errno=%d",
                     name, path, errno);
            return false;
        }
        at += valueLength;
    }
    // The ACL part is optional. A blob that ends after its last attribute has no bytes left here,
    // and the file's ACL is then not touched.
    if (end - at >= static_cast<long>(sizeof(int32_t))) {
        int32_t aclLength = readInt32(at);
        if (aclLength > 0 && end - at >= aclLength)
            return FileAcls::set_acl(path, const_cast<char*>(at), static_cast<unsigned long>(aclLength),
                                     FileAcls::TYPE_EXTENDED) == 0;
    }
    return true;
}

int FSUtils::copyFileAdditionalAttr(const char* from, const char* to) {
    std::vector<char> blob;
    if (!getFileAdditionalAttr(from, std::set<std::string>(), blob)) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "getFileAdditionalAttr %s: %s", from, strerror(errno));
        return -1;
    }
    // Only a failed read makes the call fail. A target that refuses an attribute, for instance on
    // a file system without support for it, still yields 0, and copyTree goes on.
    if (!blob.empty()) setFileAdditionalAttr(to, blob.data(), blob.size(), false);
    return 0;
}

void FSUtils::SetFileAttributes(const char* path, const tFileAttributes& attributes) {
    if (chmod(path, attributes.mode) != 0 || chown(path, attributes.uid, attributes.gid) != 0)
        DlogFunc(DLOG_ERROR, "SetFileAttributes failed (%s): errno=%d", path, errno);
}

int FSUtils::SetFileMode(const char* path, unsigned short mode) { return chmod(path, mode); }

// Hands the item to root and closes it to everyone else. The result is 0 on success, a positive
// errno if the owner cannot be changed, and -1 if a later step fails.
int FSUtils::setFilePermissionsForAdministrators(const char* path) {
    if (chown(path, 0, 0) != 0) return errno;
    // Folders need the search bit; a data file is never executable.
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    return chmod(path, S_ISDIR(st.st_mode) ? 0700 : 0600);
}

// Refuses folders, because 0444 would take away the search bit and make their entries unreachable.
// The same check guards unsetFileReadOnly.
bool FSUtils::setFileReadOnly(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return chmod(path, 0444) == 0;
}

bool FSUtils::unsetFileReadOnly(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    // Sets a fixed mode, as setFileReadOnly keeps no record of the one it replaced.
    return chmod(path, 0774) == 0;
}

void FSUtils::setDirAllPermissions(const char*) {}

// ---- Times

bool FSUtils::setFileModifiedTime(const char* path, long time, fileType type) {
    // utimensat follows links when called with flags 0, so going on would change the time of the
    // link's target instead.
    if (type == LINK_TYPE) return true;
    timespec times[2];
    times[0].tv_sec = 0;
    // The access time becomes the current time here, whereas setFileAccessTime leaves the
    // modification time alone through UTIME_OMIT.
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = time;
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool FSUtils::setFileAccessTime(const char* path, long time, fileType type) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    if (type == LINK_TYPE) return true;
    timespec times[2];
    times[0].tv_sec = time;
    times[0].tv_nsec = 0;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

int FSUtils::setSymLinkModifiedTime(const char*, const utimbuf*) { return 0; }

// ---- Stubs

int FSUtils::setStub(const char* path, bool on) {
    std::string name = XattrNames::stubMark();
    if (on) return FileXattrs::set_xattr(path, name.c_str(), &kStubValue, 1);
    return FileXattrs::remove_xattr(path, name.c_str());
}

bool FSUtils::isStub(const char* path) {
    FileInfo info;
    if (getFileInfo(path, info, false, false)) return info.isStub;
    // A path that does not exist is simply no stub and raises no trace. This test works because
    // getFileInfo keeps errno through its own logging.
    if (errno != ENOENT && errno != ENOTDIR) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_INFO, "File info can't be accessed: %s, %s", path, strerror(errno));
    }
    return false;
}

// Tests the bare mark and ignores data blocks. Use isStub for a verdict, since that also rejects
// files with real content.
bool FSUtils::_isStub(const char* path) {
    std::string value;
    return FileXattrs::get_xattr_data(path, XattrNames::stubMark().c_str(), value, true) > 0;
}

bool FSUtils::isStub(const std::wstring&) {
    DlogFunc(DLOG_ERROR, "isStub (wstring) Not implemented");
    return false;
}

// Makes a marked file of the wanted size next to path, without touching path itself. On success
// the caller owns tempPath and must rename or unlink it; on failure the file is already gone and
// errno holds the cause.
bool FSUtils::createStubTemp(const char* path, long long size, std::string& tempPath) {
    std::string target(path);
    size_t slash = target.rfind('/');
    // A bare name lives in the working directory, not in "/".
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    FILE* file = tmpFile(folder, "w+", tempPath);
    if (!file) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "tmpFile(%s) failed: %s", folder.c_str(), strerror(errno));
        return false;
    }
    bool ok = fclose(file) == 0;
    if (ok && setStub(tempPath.c_str(), true) != 0) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "setStub(%s) failed: %s", tempPath.c_str(), strerror(errno));
        // truncate extends the empty file without writing data, so it can show its full size and
        // still own no data blocks, as fileInfoOfStat requires of a stub.
        ok = false;
    } else if (ok && truncate(tempPath.c_str(), static_cast<off_t>(size)) != 0) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "truncate(%s, %zd) failed: %s", tempPath.c_str(),
                 static_cast<ssize_t>(size), strerror(errno));
        ok = false;
    }
    if (!ok) {
        ErrnoKeeper keep;
        unlink(tempPath.c_str());
    }
    return ok;
}

// The stub gets its mark and size before the rename, so path shows either the old item or the
// finished stub. No sync is requested because a stub has no data to lose.
int FSUtils::createStubFile(const char* path, long long size) {
    std::string tempPath;
    if (!createStubTemp(path, size, tempPath)) return -1;
    int rc = rename(tempPath.c_str(), path, false);
    if (rc != 0) {
        ErrnoKeeper keep;
        unlink(tempPath.c_str());
    }
    return rc;
}

int FSUtils::createStubDir(const char* path) {
    std::string target(path);
    // A path without any slash is refused, unlike in createStubTemp, which then uses the working
    // directory.
    if (target.find('/') == std::string::npos) return -1;
    std::string temp = tmpDir(folderOf(target));
    if (temp.empty()) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "tempDir: %s", strerror(errno));
        return -1;
    }
    if (setStub(temp.c_str(), true) != 0) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "set stub %s: %s", temp.c_str(), strerror(errno));
        rmdir(temp.c_str());
        return -1;
    }
    // The system call replaces an existing folder only if it is empty, so a folder with content
    // makes this fail and stays as it was. The temporary folder is still empty then, which lets
    // rmdir remove it.
    if (rename(temp.c_str(), path, false) != 0) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "rename %s %s: %s", temp.c_str(), path, strerror(errno));
        rmdir(temp.c_str());
        return -1;
    }
    return 0;
}

int FSUtils::unStub(const char* path) {
    struct stat st;
    // Only an empty regular file may lose its mark here. For a stub that shows a size, removing
    // the mark would make its hole look like genuine content of zeros.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return -1;
    return setStub(path, false);
}

int FSUtils::reStubFile(const char*, long long, long, void*&) {
    // errno tells callers that the operation is unsupported, as opposed to having failed on this
    // file.
    errno = EOPNOTSUPP;
    return -1;
}

int FSUtils::isEmptyData(const char*, bool&) {
    errno = EOPNOTSUPP;
    return -1;
}

bool FSUtils::isEmptyFile(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// ---- Cloud names

std::string FSUtils::getMacCloudNameIfExists(const std::string& path) {
    std::string value;
    // A missing attribute and a failed read both give an empty text, which cloudNamesBelow treats
    // as a reason to use the local name.
    if (FileXattrs::get_xattr_data(path.c_str(), XattrNames::cloudName().c_str(), value, true) < 0)
        return std::string();
    return value;
}

int FSUtils::setMacCloudName(const std::string& path) {
    size_t slash = path.rfind('/');
    return setMacCloudName(path, slash == std::string::npos ? path : path.substr(slash + 1));
}

// The attribute is stored only when the name is not already in the encoded form; otherwise an old
// one is removed so that it cannot outlive a rename.
int FSUtils::setMacCloudName(const std::string& path, const std::string& name) {
    std::string attr = XattrNames::cloudName();
    if (StringUtils::isEncodedForMac(name)) {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "setMacCloudName: no need to set MacCloudName for %s",
                     path.c_str());
        // ENODATA means that there was nothing to remove, which is the wanted state. Other errors
        // are only logged, and the call still answers 0.
        if (FileXattrs::remove_xattr(path.c_str(), attr.c_str()) != 0 && errno != ENODATA) {
            int err = errno;
            DlogFunc(DLOG_WARNING,
                     "setMacCloudName failed removing MAC cloud name (%d - %s) for file: %s", err,
                     strerror(err), path.c_str());
        }
        return 0;
    }
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "setMacCloudName: Setting MacCloudName for %s", path.c_str());
    int rc = FileXattrs::set_xattr(path.c_str(), attr.c_str(), name.data(), name.size());
    if (rc != 0) {
        int err = errno;
        DlogFunc(DLOG_ERROR, "setMacCloudName failed (%d - %s) for file: %s", err, strerror(err),
                 path.c_str());
        // The logging may change errno, so the cause of the failed write is put back for the
        // caller.
        errno = err;
    }
    return rc;
}

namespace {

// "/" and the cloud form of each component of relative, read from the
// items below local.
std::string cloudNamesBelow(std::string local, const std::string& relative) {
    std::vector<std::string> parts;
    StringUtils::tokenize(relative, parts, "/");
    std::string result;
    for (const std::string& part : parts) {
        // Grows the local path one component at a time: for "a/b" below "/r" the names are read
        // from "/r/a" and then "/r/a/b". The local spelling must be used for this, even where the
        // result takes the stored one.
        local += "/" + part;
        std::string stored = FSUtils::getMacCloudNameIfExists(local);
        // A stored name counts only if it still matches the component under this comparison. An
        // attribute left over from another name is ignored.
        bool useStored = !stored.empty() && StringUtils::caseSensitiveDiacriticCmp(stored, part) == 0;
        result += "/" + (useStored ? stored : part);
    }
    return result;
}

}  // namespace

std::string FSUtils::getMacFullCloudName(const std::string& path) {
    const std::string result = cloudNamesBelow(std::string(), path);
    // A path without components, such as the root itself, leaves the result empty and is answered
    // with "/".
    return result.empty() ? "/" : result;
}

std::string FSUtils::getMacFullCloudName(const std::string& root, const std::string& relative) {
    // root is taken over as it stands; only the components below it are looked up, which spares
    // attribute reads for the upper folders.
    return root + cloudNamesBelow(root, relative);
}

// Resolves no links or ".." parts; it only maps the components. The overload with an out parameter
// resolves the path on disk first.
std::string FSUtils::getRealPath(const char* path) { return getMacFullCloudName(path); }

bool FSUtils::getRealPath(const char* path, std::string& out) {
    char* resolved = realpath(path, nullptr);
    if (!resolved) return false;
    out = getMacFullCloudName(resolved);
    // realpath allocates the result when given no buffer, so it must be freed here. out changes
    // only on success.
    free(resolved);
    return true;
}

// ---- Opening and locking

FILE* FSUtils::openFile(const std::string& path, const char* mode, bool privateFile) {
    // Opening goes through open and not fopen, so that O_CLOEXEC keeps the descriptor from
    // programs started later, and the permissions of a new file can be chosen. They apply at
    // creation only, less the umask.
    int flags = fopenModeToOpenFlags(mode);
    if (flags < 0) return nullptr;
    int fd = open(path.c_str(), flags, privateFile ? 0600 : 0644);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, mode);
    if (!file) {
        ErrnoKeeper keep;
        ::close(fd);
    }
    return file;
}

FILE* FSUtils::openFile(const std::string& path, const char* mode, bool privateFile,
                        FileLock lock) {
    FILE* file = openFile(path, mode, privateFile);
    if (!file || lock == NO_LOCK) return file;
    // LOCK_NB makes a lock held elsewhere fail at once with a null result instead of waiting. The
    // lock lasts as long as the open file, so closing the returned stream gives it up.
    int how = (lock == SHARED_LOCK ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (flock(fileno(file), how) != 0) {
        ErrnoKeeper keep;
        fclose(file);
        return nullptr;
    }
    return file;
}

bool FSUtils::lockLocalFile(const std::string& path, void*& handle) {
    // "a+" creates a missing lock file but never truncates an existing one, so a refused attempt
    // leaves its content alone. The handle is null on failure and otherwise holds the lock until
    // unlockLocalFile.
    handle = openFile(path, "a+", false, EXCLUSIVE_LOCK);
    return handle != nullptr;
}

// Closing the stream releases the lock. The caller's handle is not reset, so it must not be used
// or passed in again; a null one counts as already unlocked.
bool FSUtils::unlockLocalFile(void* const& handle) {
    if (!handle) return true;
    return fclose(static_cast<FILE*>(handle)) == 0;
}

bool FSUtils::tryOpenFile(const std::string& path) {
    // Non-blocking: a FIFO put in a file's place must not hang the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int FSUtils::getOSHandle(FILE* file) { return fileno(file); }

bool FSUtils::createEmptyFile(const char* path) {
    FILE* file = openFile(path, "wb", true);
    if (!file) return false;
    return fclose(file) == 0;
}

int FSUtils::touch(const char* path) {
    // Without O_TRUNC an existing file keeps its content, and as nothing is written its times stay
    // as well.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    return ::close(fd) == 0 ? 0 : 1;
}

int FSUtils::deleteFile(const char* path) {
    // remove also takes an empty folder. An item that is already gone counts as deleted; every
    // other failure is reported as FS_RC_LOCKED, with the reason in errno.
    if (remove(path) == 0 || errno == ENOENT) return 0;
    return FS_RC_LOCKED;
}

// Removes one item, or a whole tree if recursive is set. lstat makes a link count as itself, so a
// link to a folder is unlinked and the folder behind it is never entered. Without recursive an
// empty folder still goes, but one with entries is refused untouched.
int FSUtils::rm(const char* path, bool missingIsSuccess, bool recursive, bool*) {
    struct stat st;
    if (lstat(path, &st) != 0) return (errno == ENOENT && missingIsSuccess) ? 0 : 1;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : 1;
    bool entryFailed = false;
    void* cursor = nullptr;
    std::string name;
    int rc = getFirstFileInDir(path, &cursor, name);
    if (rc == 1 && !recursive) {
        deleteDirCursor(cursor);
        return 1;
    }
    // A failed read ends the walk; the rmdir below then reports the folder.
    for (; rc == 1; rc = getNextFileInDir(&cursor, name)) {
        std::string child = std::string(path) + "/" + name;
        // Goes on after a failed entry, so as much as possible is removed; the failure is
        // remembered for the result.
        if (rm(child.c_str(), missingIsSuccess, recursive) != 0) entryFailed = true;
    }
    if (rmdir(path) != 0) return 1;
    return entryFailed ? 1 : 0;
}

// ---- Renaming and copying

int FSUtils::rename(const char* from, const char* to, bool syncFirst) {
    struct stat st;
    if (lstat(from, &st) != 0) {
        if (errno == ENOENT) {
            ErrnoKeeper keep;
            DlogFunc(DLOG_WARNING, "FSUtils::rename failed. file %s not found", from);
        }
        return -1;
    }
    // Flushing before the rename keeps a crash from leaving the new name on a file whose data
    // never reached the disk. Empty files have nothing to flush.
    if (syncFirst && S_ISREG(st.st_mode) && st.st_size > 0 && dataSync(from, st) != 0) return -1;
    if (::rename(from, to) != 0) {
        int err = errno;
        DlogFunc(DLOG_ERROR, "FSUtils::rename from %s to %s : %s", from, to, strerror(err));
        errno = err;
        // EXDEV means that the two paths lie on different file systems, where a plain rename
        // cannot work. Every other error is final.
        if (err != EXDEV) return -1;
        int rc = moveAcrossDevices(from, to);
        // A positive value comes from a source that could not be removed after the move, so
        // callers should test for anything but 0 and not only for -1.
        if (rc != 0) return rc;
    }
    // The item has a new last component, so its stored cloud name must be renewed or dropped. A
    // failure here does not undo the move.
    setMacCloudName(to);
    return 0;
}

// Copies a single item; for a folder only the folder itself is created, without its entries.
// Unlike rename, it returns the error code directly and not -1 with errno. An existing target file
// is an error, since no overwrite option is given.
int FSUtils::copy(const char* from, const char* to) {
    namespace bfs = boost::filesystem;
    boost::system::error_code ec;
    bfs::file_status status = bfs::symlink_status(from, ec);
    if (ec) return ec.value();
    if (bfs::is_symlink(status))
        bfs::copy_symlink(from, to, ec);
    else if (bfs::is_directory(status))
        bfs::create_directory(to, ec);
    else if (bfs::is_regular_file(status))
        bfs::copy_file(from, to, bfs::copy_options::none, ec);
    else
        ec = boost::system::error_code(ENOTSUP, boost::system::system_category());
    if (ec) return ec.value();
    setMacCloudName(to);
    return 0;
}

// Moves the entries whose names begin with prefix, or all of them if it is empty. A failed entry
// does not stop the rest, so false can mean that part of them has moved.
bool FSUtils::moveAllFiles(std::string from, std::string to, std::string prefix) {
    void* cursor = nullptr;
    std::string name;
    bool ok = true;
    int rc = getFirstFileInDir(from.c_str(), &cursor, name);
    for (; rc == 1; rc = getNextFileInDir(&cursor, name)) {
        if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) continue;
        if (rename((from + "/" + name).c_str(), (to + "/" + name).c_str(), false) != 0) ok = false;
    }
    return ok && rc == 0;
}

bool FSUtils::moveDir(std::string from, std::string to) {
    return rename(from.c_str(), to.c_str(), false) == 0;
}

// ---- Directories

bool FSUtils::mkDir(const char* path, unsigned mode, bool createParents) {
    // Catches a mode written without its leading zero. Decimal 775 is octal 01407, which would
    // give a folder with quite different permissions.
    static const unsigned kDecimalLookalikes[] = {555, 700, 775, 777, 1777};
    for (unsigned wrong : kDecimalLookalikes) {
        if (mode == wrong) {
            DlogFunc(DLOG_ERROR,
                     "!!!!!!!mkDir(%s) error: you did not mean to set the mode to %d, you meant "
                     "setting it to 0%d!!!!!!!",
                     path, mode, mode);
            errno = EINVAL;
            return false;
        }
    }
    if (createParents) {
        std::vector<std::string> parts;
        StringUtils::tokenize(path, parts, "/");
        std::string prefix;
        // Makes every level but the last. The paths are built from the root, so createParents
        // needs an absolute path: "/a/b/c" tries "/a" and "/a/b". Results are ignored, as most
        // levels usually exist, and a real obstacle shows up in the mkdir below.
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            prefix += "/" + parts[k];
            ::mkdir(prefix.c_str(), 0777);
        }
    }
    if (::mkdir(path, mode & 07777) != 0) return false;
    int created = errno;
    // Set the exact mode on the folder we just made, never through a link
    // that may have replaced it meanwhile.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // mkdir is subject to the umask and fchmod is not: 0775 under a umask of 022 is first created
    // as 0755 and becomes 0775 here.
    bool ok = fd >= 0 && fchmod(fd, mode & 07777) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return false;
    setMacCloudName(path);
    // Setting the cloud name may leave an errno behind although the folder was made, so the
    // earlier value is put back.
    errno = created;
    return true;
}

// Starts a walk. 1 means that name holds an entry, 0 that there are no more, and -1 a failure.
// After 0 or -1 the cursor is closed and null; a caller that stops earlier must pass it to
// deleteDirCursor.
int FSUtils::getFirstFileInDir(const char* dir, void** cursor, std::string& name, fileType) {
    DIR* handle = opendir(dir);
    *cursor = handle;
    if (!handle) return -1;
    int rc = getNextFileInDir(cursor, name);
    return rc == 0 ? 0 : (rc == 1 ? 1 : -1);
}

int FSUtils::getNextFileInDir(void** cursor, std::string& name, fileType) {
    if (!cursor || !*cursor) {
        DlogFunc(DLOG_ERROR, "internalGetNextFileInDir failed: dir is NULL");
        return -1;
    }
    DIR* handle = static_cast<DIR*>(*cursor);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero beforehand.
        errno = 0;
        dirent* entry = readdir(handle);
        if (!entry) {
            int err = errno;
            closedir(handle);
            *cursor = nullptr;
            if (err == 0) return 0;
            DlogFunc(DLOG_ERROR, "internalGetNextFileInDir failed with errno %d", err);
            errno = err;
            return -1;
        }
        // Without this skip the recursive walks in rm and copyTree would enter the folder itself
        // and its parent.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        name = entry->d_name;
        return 1;
    }
}

// The descriptor still belongs to the cursor: it is valid only until the walk ends and must not be
// closed by the caller.
int FSUtils::dirCursorFd(void* cursor) { return dirfd(static_cast<DIR*>(cursor)); }

int FSUtils::deleteDirCursor(void* cursor) {
    if (!cursor) return 0;
    return closedir(static_cast<DIR*>(cursor));
}

long long FSUtils::getDirSizeOnDisk(const std::string&) {
    DlogFunc(DLOG_ERROR, "getDirSizeOnDisk Not implemented");
    return -1;
}

// ---- Links

int FSUtils::symlink(const char* linkPath, const char* target, bool replace, bool) {
    int rc = ::symlink(target, linkPath);
    if (rc != 0 && errno == EEXIST && replace) {
        // Removes whatever stands at linkPath, including a folder with all its content. If that
        // fails, the second attempt reports it with EEXIST again.
        rm(linkPath, true, true);
        rc = ::symlink(target, linkPath);
    }
    return rc;
}

bool FSUtils::readlink(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (got < 0) return false;
        // The system call cuts a long target without notice, so a completely filled buffer may
        // hold only part of it. A target of 256 bytes fills the first buffer and is read again
        // with 512. The result carries no closing zero, hence the explicit length.
        if (static_cast<size_t>(got) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(got));
            return true;
        }
        // Stops the doubling: with a PATH_MAX of 4096 the limit is 65536, so 131072 bytes is the
        // last size tried.
        if (buffer.size() > PATH_MAX * 16) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// ---- Temporary items

FILE* FSUtils::tmpFile(const std::string& folder, const char* mode, std::string& path,
                       const char* prefix) {
    // Checked before anything is created, so an unknown mode leaves no stray file.
    if (fopenModeToOpenFlags(mode) < 0) return nullptr;
    std::string templ = folder + "/" + (prefix ? prefix : TEMP_PREFIX) + "XXXXXX";
    // Replaces the six X with a unique ending and creates the file readable and writable by its
    // owner alone. templ holds the final name afterwards, which is why it is assigned to path only
    // now.
    int fd = mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    path = templ;
    FILE* file = fdopen(fd, mode);
    if (!file) {
        ErrnoKeeper keep;
        ::close(fd);
    }
    return file;
}

// The new folder has mode 0700, so other users cannot reach what is staged in it. An empty text
// means failure, with the reason in errno.
std::string FSUtils::tmpDir(const std::string& folder, const char* prefix) {
    std::string templ = folder + "/" + (prefix ? prefix : TEMP_PREFIX) + "XXXXXX";
    if (!mkdtemp(templ.data())) return std::string();
    return templ;
}

// ---- Process and system

int FSUtils::getLastError(std::string& text) {
    int err = errno;
    text = strerror(err);
    return err;
}

std::string FSUtils::getWorkingDirectory() {
    char buffer[1024];
    // A path that does not fit into the buffer with its closing zero gives an empty text, as any
    // other failure does.
    if (!getcwd(buffer, sizeof(buffer))) return std::string();
    return buffer;
}

bool FSUtils::setWorkingDirectory(const char* dir) {
    static std::once_flag once;
    static std::string first;
    // The first call records where the process stood before any change made here, and a null dir
    // later returns there. This must run before chdir, or the new folder would be recorded
    // instead.
    std::call_once(once, [] { first = getWorkingDirectory(); });
    const char* where = dir ? dir : first.c_str();
    // first is empty if the folder could not be read at that time, and the call then fails without
    // changing anything.
    return *where && chdir(where) == 0;
}

std::string FSUtils::GetEtcConfigPath() {
    // The marker is looked up once per process, so creating or deleting it takes effect only after
    // a restart.
    static const bool is_zovra_dev = fileExists(Paths::get(PathId::DevMarkerFile).c_str());
    return Paths::get(is_zovra_dev ? PathId::DevEtcConfigDir : PathId::EtcConfigDir);
}

int FSUtils::fsync(const char* path) {
    // Opened for writing, so this works for files but not for folders, which refuse that mode.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    int closed = ::close(fd);
    // A failed sync takes precedence; an error from close is returned only if the sync went well.
    return rc != 0 ? rc : closed;
}

int FSUtils::dataSync(const char* path, const struct stat&) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // fdatasync writes the content and the metadata needed to read it back, such as the size, but
    // may leave out the times, which makes it cheaper than a full fsync.
    int rc = fd >= 0 ? fdatasync(fd) : -1;
    if (rc != 0) {
        ErrnoKeeper keep;
        DlogFunc(DLOG_ERROR, "FSUtils::rename failed to sync data of file %s : %s", path,
                 strerror(errno));
    }
    if (fd >= 0) ::close(fd);
    return rc;
}

void FSUtils::sync() { ::sync(); }

bool FSUtils::isFileSystemSupported(const char* name) {
    std::string text = FileUtils::readAll(Paths::get(PathId::FileSystemsList));
    std::vector<std::string> lines;
    StringUtils::tokenize(text, lines, "\n");
    for (const std::string& line : lines)
        if (line.find(name) != std::string::npos) return true;
    return false;
}

int FSUtils::mkloop(const char* path, int minor) {
    // 7 is the major number of loop devices on Linux; minor selects which one. Creating a device
    // node needs the matching privilege.
    return mknod(path, S_IFBLK | 0640, makedev(7, static_cast<unsigned>(minor)));
}

int FSUtils::losetup(const char* device, const char* file) {
    DlogFunc(DLOG_DEBUG, "%staching loop device %s", file ? "At" : "De", device);
    if (file) {
        DlogFunc(DLOG_DEBUG, "Loop attach is not implemented");
        return -1;
    }
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Reached only with a null file, which asks for detaching: the device lets go of its backing
    // file, and the device node itself stays.
    int rc = ioctl(fd, LOOP_CLR_FD, 0);
    ::close(fd);
    return rc == 0 ? 0 : -1;
}
