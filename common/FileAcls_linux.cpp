// POSIX ACLs through libacl. The external form of the agent's extended ACL
// is the item's access ACL (only when it says more than the mode bits) and,
// for a folder, its default ACL, each as int32 length and libacl's external
// bytes (an absent one has length 0).
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/FileAcls.h"

namespace {

// Owns both ACLs and frees them on every way out, early returns included. Null means the ACL is
// absent. Copying is forbidden because two copies would free the same ACL twice.
struct AclPair {
    acl_t access = nullptr;
    acl_t dflt = nullptr;
    AclPair() = default;
    AclPair(const AclPair&) = delete;
    AclPair& operator=(const AclPair&) = delete;
    ~AclPair() {
        if (access) acl_free(access);
        if (dflt) acl_free(dflt);
    }
};

// Holds the item (never a symlink) open so the ACL calls cannot be sent
// elsewhere by a link swapped in after the check.
class NoFollowHandle {
public:
    // O_PATH needs no read permission on the item. Together with O_NOFOLLOW it opens a link itself
    // instead of failing, which is why the link test below is needed. Each early return leaves
    // mProcPath empty, and ok() reports that as failure.
    explicit NoFollowHandle(const char* path) : mFd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC)) {
        if (mFd < 0) return;
        struct stat st;
        if (fstat(mFd, &st) != 0) return;
        if (S_ISLNK(st.st_mode)) {
            errno = EOPNOTSUPP;
            return;
        }
        mIsDir = S_ISDIR(st.st_mode);
        // The ACL calls used here take a path, so the descriptor is given as one: descriptor 7
        // becomes "/proc/self/fd/7", which leads to the held item even if its name is replaced. It
        // is valid only while this object lives.
        mProcPath = "/proc/self/fd/" + std::to_string(mFd);
    }
    ~NoFollowHandle() {
        if (mFd >= 0) ::close(mFd);
    }
    NoFollowHandle(const NoFollowHandle&) = delete;
    NoFollowHandle& operator=(const NoFollowHandle&) = delete;

    bool ok() const { return !mProcPath.empty(); }
    bool isDir() const { return mIsDir; }
    const char* path() const { return mProcPath.c_str(); }

private:
    int mFd;
    bool mIsDir = false;
    std::string mProcPath;
};

// On false the pair may be half filled; its destructor still frees what was read.
bool readAcls(const char* path, AclPair& pair) {
    NoFollowHandle item(path);
    if (!item.ok()) return false;
    pair.access = acl_get_file(item.path(), ACL_TYPE_ACCESS);
    if (!pair.access) return false;
    // 0 means the mode bits say it all, as with plain owner, group and other entries; a named user
    // makes it differ. The pointer is cleared after the free so that the destructor does not free
    // it again.
    if (acl_equiv_mode(pair.access, nullptr) == 0) {
        acl_free(pair.access);
        pair.access = nullptr;
    }
    if (item.isDir()) {
        pair.dflt = acl_get_file(item.path(), ACL_TYPE_DEFAULT);
        if (!pair.dflt) return false;
        // A folder without a default ACL yields an ACL with no entries rather than null, so it is
        // turned into null here.
        if (acl_entries(pair.dflt) <= 0) {
            acl_free(pair.dflt);
            pair.dflt = nullptr;
        }
    }
    return true;
}

long partSize(acl_t acl) { return acl ? static_cast<long>(acl_size(acl)) : 0; }

long externalSize(const AclPair& pair) {
    // With both absent the answer is 0, not the 8 bytes of two lengths. With an access ACL of 44
    // bytes and no default ACL it is 8 + 44 = 52.
    if (!pair.access && !pair.dflt) return 0;
    long a = partSize(pair.access);
    long d = partSize(pair.dflt);
    if (a < 0 || d < 0) return 0;
    return 2 * static_cast<long>(sizeof(int32_t)) + a + d;
}

bool appendPart(acl_t acl, char* buffer, unsigned long room, unsigned long& used) {
    int32_t len = static_cast<int32_t>(partSize(acl));
    // used never passes room, since it grows only after this check, so the unsigned subtraction
    // cannot wrap. get_acl has already turned away pairs whose size could not be read, so len is
    // not negative. An absent ACL still writes its 4-byte length.
    if (room - used < sizeof(len) + static_cast<unsigned long>(len)) return false;
    std::memcpy(buffer + used, &len, sizeof(len));
    used += sizeof(len);
    if (len > 0) {
        // libacl answers 0 (not the size) on success.
        if (acl_copy_ext(buffer + used, acl, len) < 0) return false;
        used += static_cast<unsigned long>(len);
    }
    return true;
}

// Splits one part off bytes; false when the lengths do not add up.
bool takePart(const char*& at, unsigned long& left, const char*& part, int32_t& len) {
    if (left < sizeof(len)) return false;
    // Copied rather than read through a pointer, as the second length follows a part of varying
    // size and may be unaligned.
    std::memcpy(&len, at, sizeof(len));
    at += sizeof(len);
    left -= sizeof(len);
    // left no longer counts the length field here: 10 bytes announcing a part of 8 leave only 6
    // and are refused. On success at and left move on to the next part.
    if (len < 0 || static_cast<unsigned long>(len) > left) return false;
    part = at;
    at += len;
    left -= static_cast<unsigned long>(len);
    return true;
}

}  // namespace

acl_t sys_acl_get_file(const char* path, acl_type_t type) {
    if (type == FileAcls::TYPE_DEFAULT) return nullptr;
    return acl_get_file(path, type);
}

int sys_acl_set_file(const char* path, acl_type_t type, acl_t acl) {
    return acl_set_file(path, type, acl);
}

long FileAcls::get_acls_len(const char* path, acl_type_t type) {
    if (type != TYPE_EXTENDED) return 0;
    AclPair pair;
    if (!readAcls(path, pair)) return 0;
    return externalSize(pair);
}

char* FileAcls::get_acl(const char* path, char* buffer, unsigned long& length, acl_type_t type) {
    if (!buffer || type != TYPE_EXTENDED) return nullptr;
    AclPair pair;
    // The item is read afresh, so its ACL may have grown since get_acls_len was asked; appendPart
    // then finds too little room and the result is null. length changes only on success, though
    // the buffer may already hold the first part.
    if (!readAcls(path, pair) || externalSize(pair) == 0) return nullptr;
    unsigned long used = 0;
    if (!appendPart(pair.access, buffer, length, used) ||
        !appendPart(pair.dflt, buffer, length, used))
        return nullptr;
    length = used;
    return buffer;
}

int FileAcls::set_acl(const char* path, char* bytes, unsigned long length, acl_type_t type) {
    if (!bytes || type != TYPE_EXTENDED) {
        errno = EINVAL;
        return -1;
    }
    const char* at = bytes;
    unsigned long left = length;
    const char* parts[2];
    int32_t lens[2];
    // Both parts are split, converted and validated before the item is opened, so malformed
    // lengths change nothing on disk. The order is fixed: access first, then default.
    for (int i = 0; i < 2; ++i) {
        if (!takePart(at, left, parts[i], lens[i])) {
            errno = EINVAL;
            return -1;
        }
    }
    AclPair pair;
    if (lens[0] > 0 && !(pair.access = acl_copy_int(parts[0]))) return -1;
    if (lens[1] > 0 && !(pair.dflt = acl_copy_int(parts[1]))) return -1;
    if ((pair.access && acl_valid(pair.access) != 0) || (pair.dflt && acl_valid(pair.dflt) != 0)) {
        errno = EINVAL;
        return -1;
    }
    NoFollowHandle item(path);
    if (!item.ok()) return -1;
    // A part of length 0 is not applied and leaves that ACL of the item as it is. If setting the
    // default ACL fails, the access ACL has already been changed.
    if (pair.access && sys_acl_set_file(item.path(), ACL_TYPE_ACCESS, pair.access) != 0)
        return -1;
    if (pair.dflt && sys_acl_set_file(item.path(), ACL_TYPE_DEFAULT, pair.dflt) != 0) return -1;
    return 0;
}
