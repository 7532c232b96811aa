#pragma once
// One eviction pass over one cached folder: walks the device's iterator and
// turns synced, inactive real copies back into stubs until enough bytes
// were freed (or to the end when forced). The constructor runs the whole
// pass; its statistics are read afterwards.
// Threads: runs on the evictor's worker thread and stops at its
// interruption points (before each file).
#include "common/FSUtils.h"
#include "libcloudBackup/syncTransfer/EvictorStatistics.h"

#include <ctime>
#include <string>

class ICachingModule;
class IFileIterator;

// What a pass asks of the folder it runs on. Borrowed by the worker.
class IEvictorOwner {
public:
    virtual ~IEvictorOwner() = default;
    // dirPath is a full local directory path below the root.
    virtual bool isFileSynced(const std::string& dirPath, const std::string& name,
                              const FSUtils::FileInfo& info) = 0;
    virtual std::string getRootPath() = 0;
};

class EvictorWorker {
public:
    // Holds an exclusive, non-blocking lock of a file for as long as it lives.
    class LockedFile {
    public:
        LockedFile(const std::string& fullPath, const FSUtils::FileInfo& info);
        ~LockedFile();
        LockedFile(const LockedFile&) = delete;
        LockedFile& operator=(const LockedFile&) = delete;

        // Turns the file into a stub of its size and modification time
        // through the lock handle; false (after its trace) on failure.
        bool reStub();

        std::string fullPath;
        void* handle = nullptr;
        bool lockFailed = false;
        FSUtils::FileInfo info;
    };

    EvictorWorker(IEvictorOwner& owner, IFileIterator& iterator, bool dryRun, int retentionHours, bool force,
                  unsigned long long bytesToFree, ICachingModule* cachingModule);

    const EvictorStatistics& getStatistics() const { return statistics; }

    void tryEvict(const std::string& dirPath, const std::string& name);
    bool isStubWithData(const std::string& fullPath, const FSUtils::FileInfo& info);
    void evictFile(LockedFile& file);
    bool isFileActive(const std::string& fullPath, const FSUtils::FileInfo& info);
    static std::string fileTimesString(time_t now, time_t atime, time_t ctime);

private:
    bool dryRun;
    IEvictorOwner& owner;
    int retentionHours;
    bool force;
    EvictorStatistics statistics;
    time_t now = 0;
};
