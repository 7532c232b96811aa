/*
 * Counts holders per path in two maps under one mutex, each side waiting until the path is gone
 * from the other's map.
 */
#include "libcloudBackup/syncTransfer/StubScanSynchronizer.h"

namespace {

// Waiters test for the key's presence, so a count of 2 drops to 1 and stays, and is erased only on
// reaching 0.
void release(std::map<std::string, int>& holders, const std::string& path) {
    auto found = holders.find(path);
    if (found != holders.end() && --found->second <= 0) holders.erase(found);
}

}  // namespace

void StubScanSynchronizer::startStubScan(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    while (downloadPaths.count(path)) downloadFinished.wait(lock);
    ++scanPaths[path];
}

void StubScanSynchronizer::finishStubScan(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        release(scanPaths, path);
    }
    // One condition serves all paths, so waking a single waiter could pick one whose path is still
    // held.
    scanFinished.notify_all();
}

void StubScanSynchronizer::startFileDownload(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    while (scanPaths.count(path)) scanFinished.wait(lock);
    ++downloadPaths[path];
}

void StubScanSynchronizer::finishFileDownload(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        release(downloadPaths, path);
    }
    downloadFinished.notify_all();
}
