/*
 * Moves device and version pairs between cloud records, tagged streams and database rows, and
 * orders them. FileGuidGvsn holds two such pairs and builds on the FileGuid methods, with its own
 * tags for each pair. Reading and writing tags follow the same order.
 */
#include "fileSync/FileGuid.h"

#include "common/SqliteStatement.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

FileGuid::FileGuid(const CloudFile* file) : FileGuid(file->mGuid) {}

FileGuid FileGuid::readTags(TLVInputStream& in, int deviceTag, int versionTag) {
    FileGuid read;
    read.device = in.readTag(deviceTag, false);
    // As the record's other numbers: the leading decimal, 0 when there is none.
    StringUtils::s2i64(in.readTag(versionTag, false), read.version);
    return read;
}

void FileGuid::writeTags(TLVOutputStream& out, int deviceTag, int versionTag) const {
    out.writeTag(deviceTag, device);
    out.writeTag(versionTag, std::to_string(version));
}

FileGuid FileGuid::readColumns(const SqliteStatement& row, int deviceColumn) {
    FileGuid read;
    read.device = row.columnText(deviceColumn);
    // The version is read from the column after the device, so a query must select them side by
    // side: deviceColumn 4 reads columns 4 and 5.
    read.version = row.columnInt64(deviceColumn + 1);
    return read;
}

void FileGuid::clear() {
    device.clear();
    version = 0;
}

bool FileGuid::operator==(const FileGuid& other) const {
    // Devices that differ only in letter case are unequal here, unlike the keys of
    // ExceptionsRangeMap.
    return version == other.version && device == other.device;
}

bool FileGuid::operator<(const FileGuid& other) const {
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    const int order = device.compare(other.device);
    if (order != 0) return order < 0;
    // Compared as unsigned, a negative version sorts after the positive ones: -1 comes after 5.
    return static_cast<uint64_t>(version) < static_cast<uint64_t>(other.version);
}

FileGuidGvsn::FileGuidGvsn(const CloudFile* file) : guid(file->mGuid), gvsn(file->mGvsn) {}

void FileGuidGvsn::clear() {
    guid.clear();
    gvsn.clear();
}

FileGuidGvsn FileGuidGvsn::readTags(TLVInputStream& in) {
    // Separate statements fix the reading order; as arguments of one call, the two reads could run
    // in either order.
    FileGuid guid = FileGuid::readTags(in, CloudFS::TAG_GUID_DEVICE, CloudFS::TAG_GUID_VERSION);
    FileGuid gvsn = FileGuid::readTags(in, CloudFS::TAG_GVSN_DEVICE, CloudFS::TAG_GVSN_VERSION);
    return FileGuidGvsn(std::move(guid), std::move(gvsn));
}

void FileGuidGvsn::writeTags(TLVOutputStream& out) const {
    guid.writeTags(out, CloudFS::TAG_GUID_DEVICE, CloudFS::TAG_GUID_VERSION);
    gvsn.writeTags(out, CloudFS::TAG_GVSN_DEVICE, CloudFS::TAG_GVSN_VERSION);
}
