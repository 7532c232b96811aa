#pragma once
// The stamp of one file version: the device that made it and that device's
// version counter. A file's GUID is the stamp of its creation, its GVSN the
// stamp of its latest version. Plain values; any thread.
#include <cstdint>
#include <string>
#include <utility>

class CloudFile;

class FileGuid {
public:
    FileGuid() = default;
    FileGuid(const std::string& device, const uint64_t& version) : device(device), version(version) {}
    // The cloud file's GUID pair (never its GVSN).
    explicit FileGuid(const CloudFile* file);

    void clear();
    bool operator==(const FileGuid& other) const;
    bool operator!=(const FileGuid& other) const { return !(*this == other); }
    // Device text first (bytewise, unsigned), then the counter (unsigned).
    bool operator<(const FileGuid& other) const;

    std::string device;
    uint64_t version = 0;
};

// Both stamps of one file version, as they travel together from the sync
// cache to the portal's transaction and its commit.
class FileGuidGvsn {
public:
    FileGuidGvsn() = default;
    FileGuidGvsn(FileGuid guid, FileGuid gvsn) : guid(std::move(guid)), gvsn(std::move(gvsn)) {}
    explicit FileGuidGvsn(const CloudFile* file);
    void clear();

    FileGuid guid;
    FileGuid gvsn;
};

// The comparator of containers keyed by FileGuid.
struct GuidComp {
    bool operator()(const FileGuid& a, const FileGuid& b) const { return a < b; }
};
