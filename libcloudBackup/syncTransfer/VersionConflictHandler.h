#pragma once
// Counts version-conflict failures per file version, so that the download
// side retries a conflicted version five times and gives it up at the sixth
// failure. The map is bounded (MAX_VERSIONS) and lives only in memory.
// Threads: the reply, download-queue and download-results threads all call
// it, so every operation takes the handler's own lock.
#include "fileSync/FileGuid.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>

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
    std::size_t size();

private:
    std::mutex mMutex;
    std::unordered_map<FileVersion, int, FileVersionKeyHasher> mVersions;
};
