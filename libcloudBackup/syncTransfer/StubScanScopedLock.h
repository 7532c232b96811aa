#pragma once
// Holds one path of a StubScanSynchronizer for its lifetime.
#include "libcloudBackup/syncTransfer/StubScanSynchronizer.h"

#include <string>
#include <utility>

class StubScanScopedLock {
public:
    StubScanScopedLock(StubScanSynchronizer* synchronizer, std::string fullPath)
        : mSynchronizer(synchronizer), mFullPath(std::move(fullPath)) {
        mSynchronizer->lock(mFullPath);
    }
    ~StubScanScopedLock() { mSynchronizer->unlock(mFullPath); }
    StubScanScopedLock(const StubScanScopedLock&) = delete;
    StubScanScopedLock& operator=(const StubScanScopedLock&) = delete;

private:
    StubScanSynchronizer* mSynchronizer;
    std::string mFullPath;
};
