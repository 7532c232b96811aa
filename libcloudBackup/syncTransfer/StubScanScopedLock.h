/*
 * Ties a path's hold in the synchronizer to a C++ scope: the constructor blocks until the opposite
 * kind of work on that path has ended, and the destructor gives the hold back.
 */
#pragma once
// Holds a stub's path for a scan (StubScanScopedLock) or a download
// (StubDownloadScopedLock) of a StubScanSynchronizer for its lifetime.
#include "libcloudBackup/syncTransfer/StubScanSynchronizer.h"

#include <string>
#include <utility>

class StubScanScopedLock {
public:
    // One thread must not hold both kinds for the same path, since the second would wait for the
    // first forever.
    StubScanScopedLock(StubScanSynchronizer* synchronizer, std::string fullPath)
        : mSynchronizer(synchronizer), mFullPath(std::move(fullPath)) {
        mSynchronizer->startStubScan(mFullPath);
    }
    ~StubScanScopedLock() { mSynchronizer->finishStubScan(mFullPath); }
    // A copy would release the same hold twice.
    StubScanScopedLock(const StubScanScopedLock&) = delete;
    StubScanScopedLock& operator=(const StubScanScopedLock&) = delete;

private:
    StubScanSynchronizer* mSynchronizer;
    // An own copy, so that the release names exactly the path that was taken.
    std::string mFullPath;
};

class StubDownloadScopedLock {
public:
    StubDownloadScopedLock(StubScanSynchronizer* synchronizer, std::string fullPath)
        : mSynchronizer(synchronizer), mFullPath(std::move(fullPath)) {
        mSynchronizer->startFileDownload(mFullPath);
    }
    ~StubDownloadScopedLock() { mSynchronizer->finishFileDownload(mFullPath); }
    StubDownloadScopedLock(const StubDownloadScopedLock&) = delete;
    StubDownloadScopedLock& operator=(const StubDownloadScopedLock&) = delete;

private:
    StubScanSynchronizer* mSynchronizer;
    std::string mFullPath;
};
