#pragma once
// The eviction device: the component that knows how much local space must
// be freed in caching mode, when eviction runs and in what order a cached
// folder's files are offered. No device exists in this system; the engine
// builds the evictor only when it is given one.
// Threads: the evictor calls the device from the main loop (schedule,
// listeners, shouldRunEvictor) and from its worker thread (everything
// else); the device serialises what it shares.
#include "libagent/TaskSchedule.h"

#include <string>
#include <vector>

class EvictorStatistics;
class ICachingModule;

// Told when the device's schedule changed.
class IEvictorListener {
public:
    virtual ~IEvictorListener() = default;
    virtual void scheduleHasChanged() = 0;
};

// A folder's files in eviction order. Owned by whoever createFileIterator
// handed it to.
class IFileIterator {
public:
    virtual ~IFileIterator() = default;
    // Names the folder in traces.
    virtual std::string getFolderText() = 0;
    // False at the end.
    virtual bool next() = 0;
    // Directory of the current file (no trailing slash).
    virtual std::string getPath() = 0;
    virtual std::string getName() = 0;
};

class IEvictorDevice {
public:
    struct RetentionStep {
        int retentionHours = 0;
    };

    virtual ~IEvictorDevice() = default;
    // Bytes still to free; asked at the start of every cycle.
    virtual unsigned long long getSpaceToEvict() = 0;
    virtual std::string getFolderRootPath(long long folderId) = 0;
    virtual TaskSchedule getSchedule() = 0;
    // Tried in list order.
    virtual std::vector<RetentionStep> getRetentionSteps() = 0;
    virtual void addListener(IEvictorListener* listener) = 0;
    virtual void removeListener(IEvictorListener* listener) = 0;
    virtual bool shouldRunEvictor() = 0;
    // The caller deletes the iterator; null when the folder cannot be listed.
    virtual IFileIterator* createFileIterator(const std::string& rootPath, ICachingModule* cachingModule) = 0;
    // After a fruitless cycle.
    virtual void reportStatistics(const EvictorStatistics& statistics) = 0;
    // After a cycle that freed enough, with the run's total in bytes.
    virtual void evictionDone(unsigned long long totalBytes) = 0;
    // After a fruitless cycle; true ends the run.
    virtual bool shouldStop() = 0;
};
