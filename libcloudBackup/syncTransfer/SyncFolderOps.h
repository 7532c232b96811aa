#pragma once
// Disk steps of the download side below a synced folder's root. Every
// relative path is checked (no empty, "." or ".." component, no NUL) and
// reached through folders opened without following links, so neither a
// name from the portal nor a link planted in the folder leads a step
// outside the root. All static; any thread.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"

#include <sys/stat.h>

#include <string>

class SyncFolderOps {
public:
    static constexpr unsigned DIR_MODE = 0755;
    static constexpr unsigned FILE_MODE = 0644;

    // "" (the root) or components separated by "/".
    static bool isSafeRelative(const std::string& rel);
    // lstat of rel; false when it is missing, unsafe or unreachable.
    static bool stat(const std::string& root, const std::string& rel, struct stat& info);
    static bool exists(const std::string& root, const std::string& rel);
    // What FSUtils::getFileInfo answers without following links and without
    // the attributes' values (their presence as reading says), read through
    // the same folders as stat; false when it is missing, unsafe or
    // unreachable.
    static bool fileInfo(const std::string& root, const std::string& rel, FSUtils::FileInfo& info,
                         FSUtils::XattrReading reading = FSUtils::XATTR_PRESENCE);
    static bool isDirectory(const std::string& root, const std::string& rel);
    // The item's identity; zero when it cannot be reached.
    static FileUniqueId uniqueId(const std::string& root, const std::string& rel);
    // A file, link or empty folder; a missing one counts as removed.
    static eFileSystemRC remove(const std::string& root, const std::string& rel);
    static eFileSystemRC rename(const std::string& root, const std::string& from, const std::string& to);
    // One folder in an existing parent; true also when a folder is there.
    static bool makeDir(const std::string& root, const std::string& rel, unsigned mode = DIR_MODE);
    // Modification time, permissions without the set-id and sticky bits,
    // owner and group of the root, and from the attribute blob (base64)
    // only "user." attributes (never the stub mark) and the ACL. 0 or the
    // errno of the first failed step.
    static int applyMetaData(const std::string& root, const std::string& rel, long long modifiedTime,
                             unsigned mode, const std::string& attributesBase64);
    // The "user." attributes of a blob, bounds-checked; false for a
    // malformed blob. Exposed for tests.
    static int applyAttributes(int fd, const std::string& boundPath, const std::string& blob);
    static eFileSystemRC fromErrno(int error);
};
