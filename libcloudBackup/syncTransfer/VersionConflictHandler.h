#pragma once
// Counts version-conflict failures per file version, so that the download
// side retries a conflicted version five times and gives it up at the sixth
// failure. The map is bounded (MAX_VERSIONS) and lives only in memory.
// Threads: the reply, download-queue and download-results threads all call
// it, so every operation takes the handler's own lock.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// One file version: the GVSN device text and the GVSN version. The text
// compares byte for byte, so another letter case is another version.
struct FileVersion {
    FileVersion() = default;
    FileVersion(std::string device, long long version) : mDevice(std::move(device)), mVersion(version) {}
    bool operator==(const FileVersion& other) const {
        return mVersion == other.mVersion && mDevice == other.mDevice;
    }

    std::string mDevice;
    long long mVersion = 0;
};

struct FileVersionKeyHasher {
    std::size_t operator()(const FileVersion& key) const;
};

class VersionConflictHandler {
public:
    static constexpr std::size_t MAX_VERSIONS = 10000;
    // Failures counted before the next one gives the version up.
    static constexpr int MAX_RETRIES = 5;

    // Records one failure; true when the version is to be given up (its
    // entry is then dropped, so a later failure counts from 1 again).
    bool setErrorAndCheckIfPermanent(const FileVersion& version);
    // 0 when the version is not counted.
    int getFileErrorCounter(const FileVersion& version);
    void setFileErrorCounter(const FileVersion& version, int counter);
    void removeFileFromMap(const FileVersion& version);
    // The same by the GVSN's two parts.
    bool setErrorAndCheckIfPermanent(const std::string& device, long long version) {
        return setErrorAndCheckIfPermanent(FileVersion(device, version));
    }
    void removeFileFromMap(const std::string& device, long long version) {
        removeFileFromMap(FileVersion(device, version));
    }
    std::size_t size();

private:
    std::mutex mMutex;
    std::unordered_map<FileVersion, int, FileVersionKeyHasher> mVersions;
};
