#pragma once
// The stamp of one file version: the device that made it and that device's
// version counter. A file's GUID is the stamp of its creation, its GVSN the
// stamp of its latest version. The one in-memory form of both pairs: cloud
// records, uploads, downloads and the version-conflict counts all hold it.
// Plain values; any thread.
#include <string>
#include <utility>

class CloudFile;
class SqliteStatement;
class TLVInputStream;
class TLVOutputStream;

class FileGuid {
public:
    FileGuid() = default;
    FileGuid(std::string device, long long version) : device(std::move(device)), version(version) {}
    // The cloud file's GUID pair (never its GVSN).
    explicit FileGuid(const CloudFile* file);

    // The pair as a message carries it: the device text under deviceTag, the
    // counter as signed decimal text under versionTag, in that order.
    static FileGuid readTags(TLVInputStream& in, int deviceTag, int versionTag);
    void writeTags(TLVOutputStream& out, int deviceTag, int versionTag) const;
    // The pair as a sync cache row holds it: the device text at deviceColumn,
    // the counter in the column after it.
    static FileGuid readColumns(const SqliteStatement& row, int deviceColumn);

    void clear();
    bool operator==(const FileGuid& other) const;
    bool operator!=(const FileGuid& other) const { return !(*this == other); }
    // Device text first (bytewise, unsigned), then the counter (unsigned).
    bool operator<(const FileGuid& other) const;

    std::string device;
    // Signed as the sync cache's columns and the messages' text hold it; the
    // bits are the device's unsigned counter.
    long long version = 0;
};

// One file version as the version-conflict counts key it: its GVSN. The
// device text compares byte for byte, so another letter case is another
// version.
using FileVersion = FileGuid;

// Both stamps of one file version, as they travel together from the sync
// cache to the portal's transaction and its commit.
class FileGuidGvsn {
public:
    FileGuidGvsn() = default;
    FileGuidGvsn(FileGuid guid, FileGuid gvsn) : guid(std::move(guid)), gvsn(std::move(gvsn)) {}
    explicit FileGuidGvsn(const CloudFile* file);
    void clear();

    // The four tags of a file record: GUID device and version, then GVSN
    // device and version.
    static FileGuidGvsn readTags(TLVInputStream& in);
    void writeTags(TLVOutputStream& out) const;

    FileGuid guid;
    FileGuid gvsn;
};

// The comparator of containers keyed by FileGuid.
struct GuidComp {
    bool operator()(const FileGuid& a, const FileGuid& b) const { return a < b; }
};
