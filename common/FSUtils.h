#pragma once
// Static helpers through which the agent touches the local file system:
// item information with the extended-attribute and ACL blob, stub marking,
// cloud names, opening and locking, directories, removal, renaming, copying,
// temporary items, links. All paths are plain byte strings. Helpers report
// failure by their results and errno and never throw; they keep no state of
// their own beyond the working directory remembered by setWorkingDirectory,
// so any thread may call them. Attribute and ACL calls never follow a final
// symbolic link.
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/FileUniqueId.h"

// Result codes of file operations (texts in LocalFS::getFileSystemErrorMsg).
enum eFileSystemRC {
    FS_RC_SUCCESS = 0,
    FS_RC_ERROR = 1,
    FS_RC_PERMISSION = 2,
    FS_RC_LOCKED = 3,
    FS_RC_INVALID_NAME = 4,
    FS_RC_EXISTS = 5,
};

struct tFileAttributes {
    uint16_t mode;
    uint32_t uid;
    uint32_t gid;
};

extern const char* const MAC_CLOUD_NAME;
extern const char* const CLOUD_DIR_SEP;

class FSUtils {
public:
    enum fileType { NO_INFO = 0, FILE_TYPE = 1, DIR_TYPE = 2, LINK_TYPE = 3, OTHER_TYPE = 5 };
    enum FileLock { NO_LOCK = 0, EXCLUSIVE_LOCK = 1, SHARED_LOCK = 2 };
    // What looking an item up told: only MISSING may ever lead to deleting
    // its record, since any other failure (EACCES, EIO, ELOOP, a stale
    // mount) says nothing about whether the item is gone.
    enum ItemPresence { ITEM_PRESENT = 0, ITEM_MISSING = 1, ITEM_UNREADABLE = 2 };

    struct FileInfo {
        int64_t dev = 0;
        fileType type = NO_INFO;
        uint64_t size = 0;
        uint64_t blocks = 0;
        int32_t writeTime = 0;
        uint64_t accessTime = 0;
        uint64_t changeTime = 0;
        uint16_t mode = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
        int32_t extraLinks = 0;
        uint64_t inode = 0;
        std::string additionalAttr;
        bool hasXattr = false;
        bool isStub = false;

        // 2 changed, 1 only the attributes changed, 0 unchanged.
        static int getAttrChanged(const FileInfo& a, const FileInfo& b, bool withOwnerAndAttrs);
    };

    static const char* const ZOVRA_XATTR_STUB;
    static const char* const TEMP_PREFIX;

    // What a listing reads of an item's extended attributes beside its
    // stat: whether it has any, only what tells a stub (a folder, or a file
    // without data blocks; hasXattr stays false for other items), or nothing
    // (no stub is recognised then).
    enum XattrReading { XATTR_PRESENCE, XATTR_STUB_MARKS, XATTR_NONE };

    // File information.
    static bool getFileInfo(const char* path, FileInfo& info, bool followLinks, bool withAttrs);
    // The entry name of the folder open as dirFd, without following a final
    // link; path is the same item's full path, for its attributes. False,
    // with errno set, when it cannot be read.
    static bool getFileInfoAt(int dirFd, const std::string& name, const std::string& path, FileInfo& info,
                              XattrReading reading);
    static fileType getFileType(const char* path);
    static bool fileExists(const char* path);
    // The item's inode with the 8 bytes of its file system's statfs f_fsid
    // (st_dev changes between boots); a final link is not followed. Zero
    // when the item cannot be looked up.
    static FileUniqueId getFileUniqueID(const char* path);
    // MISSING for ENOENT and ENOTDIR, UNREADABLE for any other errno (kept
    // in errno); id, when given, receives the identity of a present item.
    static ItemPresence getItemPresence(const char* path, FileUniqueId* id = nullptr);
    static bool isSpecialSystemFile(const char* path);
    static bool isSpecialSystemFile(FileInfo& info);
    static void getFileAllAdditionalAttr(const char* path, FileInfo& info);
    static void getFileAdditionalAttr(const char* path, const std::set<std::string>& names,
                                      FileInfo& info);
    // The attribute blob: int32 count, then per attribute its name, a 0 byte,
    // int32 length and the value; then optionally int32 size and the ACL.
    static bool getFileAdditionalAttr(const char* path, const std::set<std::string>& names,
                                      std::vector<char>& blob);
    // Exact name match in a raw blob; false when missing or out is too small.
    static bool getAdditionalAttrByName(const char* blob, const char* name, char* out,
                                        int outSize, int& valueLength);

    // Attribute writing. False when an attribute of the blob could not be set
    // (the rest of it is not tried) or the blob does not read.
    static bool setFileAdditionalAttr(const char* path, const char* blob, unsigned long length,
                                      bool removeOthers, bool unused = false);
    static int copyFileAdditionalAttr(const char* from, const char* to);
    static void SetFileAttributes(const char* path, const tFileAttributes& attributes);
    static int SetFileMode(const char* path, unsigned short mode);
    static int setFilePermissionsForAdministrators(const char* path);
    static bool setFileReadOnly(const char* path);
    static bool unsetFileReadOnly(const char* path);
    static void setDirAllPermissions(const char* path);

    // Times in seconds since 1970.
    static bool setFileModifiedTime(const char* path, long time, fileType type);
    static bool setFileAccessTime(const char* path, long time, fileType type);
    static int setSymLinkModifiedTime(const char* path, const utimbuf* times);
    static long long setFileTimeToTimeT(long long t) { return t; }

    // Stubs: placeholders whose content stays in the cloud.
    static int setStub(const char* path, bool on);
    static bool isStub(const char* path);
    static bool _isStub(const char* path);
    static bool isStub(const std::wstring& path);
    static int createStubFile(const char* path, long long size);
    static bool createStubTemp(const char* path, long long size, std::string& tempPath);
    static int createStubDir(const char* path);
    static int unStub(const char* path);
    static int reStubFile(const char* path, long long size, long time, void*& handle);
    static int isEmptyData(const char* path, bool& empty);
    static bool isEmptyFile(const char* path);

    // Cloud-side names kept beside local names.
    static std::string getMacCloudNameIfExists(const std::string& path);
    static int setMacCloudName(const std::string& path);
    static int setMacCloudName(const std::string& path, const std::string& name);
    static std::string getMacFullCloudName(const std::string& path);
    // The same for the components of relative below root, root kept as
    // given: a folder's root is held in its cloud form already, and reading
    // every name above it again for each item costs as much as the rest.
    static std::string getMacFullCloudName(const std::string& root, const std::string& relative);
    static std::string getRealPath(const char* path);
    static bool getRealPath(const char* path, std::string& out);

    // Opening and locking; mode is a C-library mode text.
    static FILE* openFile(const std::string& path, const char* mode, bool privateFile);
    static FILE* openFile(const std::string& path, const char* mode, bool privateFile,
                          FileLock lock);
    static bool lockLocalFile(const std::string& path, void*& handle);
    static bool unlockLocalFile(void* const& handle);
    // Whether the file opens for reading now (a final link is not followed).
    static bool tryOpenFile(const std::string& path);
    static int getOSHandle(FILE* file);
    static bool createEmptyFile(const char* path);
    static int touch(const char* path);
    // 0 when gone or never there, 3 (locked) for any other failure.
    static int deleteFile(const char* path);
    static int rm(const char* path, bool missingIsSuccess, bool recursive, bool* unused = nullptr);

    // Renaming and copying.
    static int rename(const char* from, const char* to, bool syncFirst);
    static int copy(const char* from, const char* to);
    // Moves every entry of from into to (both folders); the entries whose
    // name starts with prefix only, when prefix is not empty.
    static bool moveAllFiles(std::string from, std::string to, std::string prefix);
    static bool moveDir(std::string from, std::string to);

    // Directories.
    static bool mkDir(const char* path, unsigned mode, bool createParents);
    static int getFirstFileInDir(const char* dir, void** cursor, std::string& name,
                                 fileType type = NO_INFO);
    static int getNextFileInDir(void** cursor, std::string& name, fileType type = NO_INFO);
    static int deleteDirCursor(void* cursor);
    // The descriptor of an open directory cursor, for the *at calls on its
    // entries; valid until the cursor is closed.
    static int dirCursorFd(void* cursor);
    static long long getDirSizeOnDisk(const std::string& path);

    // Links.
    static int symlink(const char* linkPath, const char* target, bool replace, bool unused = false);
    static bool readlink(const std::string& path, std::string& target);

    // Temporary items, named prefix + six unique characters beside the target.
    static FILE* tmpFile(const std::string& folder, const char* mode, std::string& path,
                         const char* prefix = TEMP_PREFIX);
    static std::string tmpDir(const std::string& folder, const char* prefix = TEMP_PREFIX);

    // Process and system.
    static int getLastError(std::string& text);
    static std::string getWorkingDirectory();
    static bool setWorkingDirectory(const char* dir);
    static std::string GetEtcConfigPath();
    static int getSystemBlockSize() { return 512; }
    static int fsync(const char* path);
    static int dataSync(const char* path, const struct stat& st);
    static void sync();
    static std::string extendedPath(const std::string& path) { return path; }
    static std::string getFileVersion(const std::string&) { return "0.0.0.0"; }
    static bool isFileSystemSupported(const char* name);
    static int mkloop(const char* path, int minor);
    static int losetup(const char* device, const char* file);
};
