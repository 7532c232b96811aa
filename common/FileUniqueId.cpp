/*
 * Holds an inode together with a private heap copy of the file-system id bytes and compares both.
 * Copying, assignment and setFsId get their bytes through copyBytes, and freeBytes resets pointer
 * and length together, so a null pointer goes with length 0. A missing id matches any fsid_t, but
 * between two objects with the same non-zero inode it matches only another missing id.
 */
#include "common/FileUniqueId.h"

#include <cstring>

namespace {
const unsigned char kEmptyText[1] = {0};
}

const unsigned char* const FileUniqueId::EMPTY_FS_ID = kEmptyText;
const FileUniqueId FileUniqueId::ZERO_UNIQUE_ID;

FileUniqueId::FileUniqueId() : inode(0), fsIdLength(0), fsId(nullptr) {}

FileUniqueId::FileUniqueId(long long inodeNumber)
    : inode(inodeNumber), fsIdLength(0), fsId(nullptr) {}

FileUniqueId::FileUniqueId(long long inodeNumber, const unsigned char* bytes, int length)
    : inode(inodeNumber), fsIdLength(0), fsId(nullptr) {
    copyBytes(bytes, length);
}

FileUniqueId::FileUniqueId(const FileUniqueId& other)
    : inode(other.inode), fsIdLength(0), fsId(nullptr) {
    copyBytes(other.fsId, other.fsIdLength);
}

FileUniqueId& FileUniqueId::operator=(const FileUniqueId& other) {
    // Without this test setFsId would free the very bytes it is about to copy.
    if (this != &other) {
        inode = other.inode;
        setFsId(other.fsId, other.fsIdLength);
    }
    return *this;
}

FileUniqueId::~FileUniqueId() { freeBytes(); }

void FileUniqueId::setFsId(const unsigned char* bytes, int length) {
    freeBytes();
    copyBytes(bytes, length);
}

const unsigned char* FileUniqueId::getFsId() const {
    return (fsIdLength == 0 || !fsId) ? EMPTY_FS_ID : fsId;
}

bool FileUniqueId::operator==(const FileUniqueId& other) const {
    if (inode != other.inode) return false;
    // Two objects with inode 0 are equal whatever their id bytes.
    if (inode == 0) return true;
    if (fsIdLength != other.fsIdLength) return false;
    if (fsIdLength == 0) return true;
    return fsId && other.fsId &&
           std::memcmp(fsId, other.fsId, static_cast<size_t>(fsIdLength)) == 0;
}

bool FileUniqueId::operator==(const fsid_t& fid) const {
    if (fsIdLength == 0 || !fsId) return true;
    // A longer id would make memcmp read past fid; a shorter one is compared only over its own
    // length.
    if (static_cast<size_t>(fsIdLength) > sizeof(fid)) return false;
    return std::memcmp(fsId, &fid, static_cast<size_t>(fsIdLength)) == 0;
}

void FileUniqueId::copyBytes(const unsigned char* bytes, int length) {
    if (!bytes || length <= 0) return;
    fsId = new unsigned char[length];
    std::memcpy(fsId, bytes, static_cast<size_t>(length));
    fsIdLength = length;
}

void FileUniqueId::freeBytes() {
    delete[] fsId;
    fsId = nullptr;
    fsIdLength = 0;
}
