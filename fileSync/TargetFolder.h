#pragma once
// A folder under a local root, opened component by component without
// following a symbolic link, so that names coming from the portal can never
// lead a download outside the root: every later step (temporary file,
// attributes, rename, link) works relative to the open folder. Its const
// members may be called from several threads at once.
#include "common/DurableFile.h"
#include "common/FSUtils.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

class TargetFolder {
public:
    // rel: "" for the root, else components separated by "/". Missing
    // folders are made when create is set. Throws Exception when a component
    // is "", "." or "..", a link or no folder, or cannot be opened or made.
    TargetFolder(const std::string& root, const std::string& rel, bool create);
    // The existing folder name (one component) in parent, not followed if a
    // link. Throws Exception as above.
    TargetFolder(const TargetFolder& parent, const std::string& name);
    ~TargetFolder();
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;

    // A new, uniquely named file opened for writing; name receives its name.
    FILE* createTempFile(const std::string& base, std::string& name) const;
    // A new file of this folder with no name (O_TMPFILE), opened for
    // writing: no other entry of the folder is touched until it is named,
    // and one never named is gone with its last descriptor. Null, with
    // errno, where the file system makes no such files.
    FILE* createUnnamedFile() const;
    // Gives the unnamed file open at descriptor the name in this folder;
    // 0 or the errno (EEXIST when the name is taken).
    int nameUnnamed(int descriptor, const std::string& name) const;
    // The same under a fresh temporary name derived from base, which name
    // receives.
    int nameUnnamedTemp(int descriptor, const std::string& base, std::string& name) const;
    // Puts temp, written and closed in this folder, in place of name so
    // that a crash leaves the old entry or the whole new one (DurableFile).
    DurableFile::Result replaceDurably(const std::string& temp, const std::string& name) const;
    // Makes the creations, removals and renames in this folder durable; 0
    // or the errno.
    int sync() const;
    // lstat of an entry; false when it does not exist.
    bool stat(const std::string& name, struct stat& info) const;
    // The entry's information without following a link, its attributes read
    // as reading says (by default the stub mark only where one may be);
    // false, with errno set, when it cannot be read.
    bool fileInfo(const std::string& name, FSUtils::FileInfo& info,
                  FSUtils::XattrReading reading = FSUtils::XATTR_STUB_MARKS) const;
    // The entry's information without following a link (presence of
    // attributes read) and its identity, read through the open folder: an
    // entry is on its folder's file system. False when it cannot be read.
    bool identify(const std::string& name, FSUtils::FileInfo& info, FileUniqueId& id) const;
    // 0 or the errno of the failure.
    int renameTo(const std::string& from, const TargetFolder& folder, const std::string& to) const;
    // The same, but an item already at to stays: EEXIST then, and from is
    // left in place.
    int renameNoReplace(const std::string& from, const TargetFolder& folder, const std::string& to) const;
    int remove(const std::string& name) const;
    // An empty folder entry; 0 or the errno.
    int removeDir(const std::string& name) const;
    // 0 or the errno (EEXIST when something is there).
    int makeDir(const std::string& name, unsigned mode) const;
    // The entry opened without following a link (O_RDONLY, any type); -1
    // when it fails. The caller closes it.
    int openEntry(const std::string& name) const;
    // Replaces an existing non-folder entry.
    int symlink(const std::string& target, const std::string& name) const;
    // A new link to target under a fresh temporary name derived from base,
    // which name receives; 0 or the errno.
    int createTempLink(const std::string& target, const std::string& base, std::string& name) const;
    // The link's text; false when it is no link or longer than capacity.
    bool readlink(const std::string& name, std::string& target, size_t capacity) const;
    // Opened for reading without following a link; null when it fails.
    FILE* openForReading(const std::string& name) const;
    int setModifiedTime(const std::string& name, long long seconds) const;
    // Owner first, then mode: set-id bits are kept only when the owner was
    // given back too, and cleared when it could not be. An owner refused to
    // a process that may give files away (CAP_CHOWN) answers EPERM once the
    // mode is set; to one that may not, the owner stays by design (0).
    int setPermissions(const std::string& name, unsigned mode, unsigned uid, unsigned gid) const;
    // The same two for the open folder itself, through its descriptor.
    int setOwnModifiedTime(long long seconds) const;
    int setOwnPermissions(unsigned mode, unsigned uid, unsigned gid) const;
    // The same two for a file open in any folder: no name is looked up again.
    static int setModifiedTimeOf(int descriptor, long long seconds);
    static int setPermissionsOf(int descriptor, unsigned mode, unsigned uid, unsigned gid);
    // A path to this folder that stays bound to it, for calls that take paths.
    std::string boundPath() const;

private:
    int mFd = -1;
};
