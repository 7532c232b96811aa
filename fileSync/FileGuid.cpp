#include "fileSync/FileGuid.h"

#include "fileSync/CloudFile.h"

FileGuid::FileGuid(const CloudFile* file)
    : device(file->mGuidDevice), version(static_cast<uint64_t>(file->mGuidVersion)) {}

void FileGuid::clear() {
    device.clear();
    version = 0;
}

bool FileGuid::operator==(const FileGuid& other) const {
    return version == other.version && device == other.device;
}

bool FileGuid::operator<(const FileGuid& other) const {
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    const int order = device.compare(other.device);
    if (order != 0) return order < 0;
    return version < other.version;
}

FileGuidGvsn::FileGuidGvsn(const CloudFile* file)
    : guid(file), gvsn(file->mGvsnDevice, static_cast<uint64_t>(file->mGvsnVersion)) {}

void FileGuidGvsn::clear() {
    guid.clear();
    gvsn.clear();
}
