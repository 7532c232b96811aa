#pragma once
// The identity of a file that survives a rename: its inode and, where the
// platform has one, an opaque file-system id. A value type with deep copies;
// owned by one thread at a time. Inode 0 means "no identity".
#include <sys/types.h>

class FileUniqueId {
public:
    static const unsigned char* const EMPTY_FS_ID;
    static const FileUniqueId ZERO_UNIQUE_ID;

    FileUniqueId();
    explicit FileUniqueId(long long inode);
    FileUniqueId(long long inode, const unsigned char* bytes, int length);
    FileUniqueId(const FileUniqueId& other);
    FileUniqueId& operator=(const FileUniqueId& other);
    virtual ~FileUniqueId();

    void setFsId(const unsigned char* bytes, int length);
    // Never null: EMPTY_FS_ID when there are no bytes.
    const unsigned char* getFsId() const;
    int getFsIdLength() const { return fsIdLength; }
    int getFsIdType() const { return -1; }

    bool operator==(const FileUniqueId& other) const;
    bool operator!=(const FileUniqueId& other) const { return !(*this == other); }
    // Against the system's file-system id record (statfs's f_fsid here).
    bool operator==(const fsid_t& fid) const;
    bool operator!=(const fsid_t& fid) const { return !(*this == fid); }

    long long inode;

private:
    void copyBytes(const unsigned char* bytes, int length);
    void freeBytes();

    int fsIdLength;
    unsigned char* fsId;
};
