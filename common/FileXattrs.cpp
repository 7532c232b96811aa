/*
 * Lists, reads, sets and removes extended attributes through the sys_ wrappers. Listing, and
 * reading a value into a string, measure first, then fetch, and start over when the data outgrew
 * the buffer in between. get_xattr_names filters the raw list from readRawList; has_xattr and
 * removeAll_xattr work from the filtered list, so system attributes neither count nor get removed
 * there. errno is saved around trace calls so that callers still see the system's reason.
 */
#include "common/FileXattrs.h"

#include <cerrno>
#include <cstring>

#include "common/Dlog.h"
#include "common/XattrNames.h"

namespace {

// Reads the raw list, retrying when it grows between measuring and reading.
ssize_t readRawList(const char* path, std::vector<char>& raw) {
    for (;;) {
        ssize_t need = sys_llistxattr(path, nullptr, 0);
        if (need < 0) {
            int saved = errno;
            DlogFunc(DLOG_DEBUG, "get_xattr_names: llistxattr (len=0) failed (%s)",
                     strerror(saved));
            errno = saved;
            return -1;
        }
        raw.assign(static_cast<size_t>(need), '\0');
        if (need == 0) return 0;
        ssize_t got = sys_llistxattr(path, raw.data(), raw.size());
        if (got >= 0) {
            // The list may also have shrunk since it was measured.
            raw.resize(static_cast<size_t>(got));
            return got;
        }
        if (errno != ERANGE) {
            int saved = errno;
            DlogFunc(DLOG_DEBUG, "get_xattr_names: llistxattr (len=%lu) failed (%s)",
                     static_cast<unsigned long>(need), strerror(saved));
            errno = saved;
            return -1;
        }
    }
}

}  // namespace

bool FileXattrs::has_xattr(const char* path) {
    std::vector<char> names;
    long len = get_xattr_names(path, names);
    if (len < 0) {
        int saved = errno;
        DlogFunc(DLOG_DEBUG, "has_xattr: llistxattr failed (%s)", strerror(saved));
        errno = saved;
        return false;
    }
    return len > 0;
}

long FileXattrs::get_xattr_names(const char* path, std::vector<char>& names) {
    names.clear();
    std::vector<char> raw;
    // A file system without attribute support counts as having no names, not as a failure.
    if (readRawList(path, raw) < 0) return errno == ENOTSUP ? 0 : -1;
    for (size_t pos = 0; pos < raw.size();) {
        const char* name = raw.data() + pos;
        // The search for the 0 byte stays inside the raw list. For user.a and user.b, each with
        // its 0 byte, pos runs 0, 7, 14 and the loop ends.
        size_t len = strnlen(name, raw.size() - pos);
        if (!XattrNames::isSystemAttribute(name)) {
            names.insert(names.end(), name, name + len);
            names.push_back('\0');
        }
        pos += len + 1;
    }
    return static_cast<long>(names.size());
}

long FileXattrs::get_xattr_data(const char* path, const char* name, std::string& value,
                                bool quiet) {
    value.clear();
    for (;;) {
        ssize_t need = sys_lgetxattr(path, name, nullptr, 0);
        if (need > 0) {
            value.assign(static_cast<size_t>(need), '\0');
            ssize_t got = sys_lgetxattr(path, name, value.data(), value.size());
            if (got >= 0) {
                value.resize(static_cast<size_t>(got));
                return got;
            }
            // The value grew between the two calls, so it is measured again.
            if (errno == ERANGE) continue;
        } else if (need == 0) {
            return 0;
        }
        break;
    }
    value.clear();
    // quiet silences only a missing attribute; other failures are still traced, and the result is
    // -1 either way.
    if (!(quiet && errno == ENODATA)) {
        int saved = errno;
        DlogFunc(DLOG_DEBUG, "sys_lgetxattr: Failed getting xattr: name: %s, file: %s, errno: %s",
                 name, path, strerror(saved));
        errno = saved;
    }
    return -1;
}

char* FileXattrs::get_xattr_data(const char* path, const char* name, char* buffer,
                                 unsigned long& size) {
    // A single attempt: size goes in as the buffer's capacity and changes only on success. A null
    // buffer passes 0, which asks for the length alone.
    ssize_t got = sys_lgetxattr(path, name, buffer, buffer ? size : 0);
    if (got < 0) return nullptr;
    size = static_cast<unsigned long>(got);
    return buffer;
}

int FileXattrs::set_xattr(const char* path, const char* name, const char* value,
                          unsigned long size) {
    return sys_lsetxattr(path, name, value, size);
}

int FileXattrs::remove_xattr(const char* path, const char* name) {
    return sys_lremovexattr(path, name);
}

int FileXattrs::removeAll_xattr(const char* path) {
    std::vector<char> names;
    long len = get_xattr_names(path, names);
    if (len <= 0) return static_cast<int>(len);
    // names is a snapshot, so removals do not disturb the walk. A failed removal is traced and the
    // rest go on; the result is still 0.
    for (size_t pos = 0; pos < names.size(); pos += std::strlen(names.data() + pos) + 1) {
        const char* name = names.data() + pos;
        if (sys_lremovexattr(path, name) != 0)
            DlogFunc(DLOG_DEBUG, "removeAll_xattr: Failed removing xattr. name: %s. file: %s",
                     name, path);
    }
    return 0;
}
