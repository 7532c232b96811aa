#pragma once
// Keeps a stub's scan and its download apart: a scan of a path waits while
// any download of that same path runs, a download waits while any scan of
// it runs; other paths never wait. Each side counts its holders per path,
// so the first of two downloads that ends does not free a scan over the
// second. Owned by the sync engine, shared by its scan and download threads.
#include <boost/thread/condition_variable.hpp>

#include <map>
#include <mutex>
#include <string>

class StubScanSynchronizer {
public:
    virtual ~StubScanSynchronizer() = default;

    void startStubScan(const std::string& path);
    void finishStubScan(const std::string& path);
    void startFileDownload(const std::string& path);
    void finishFileDownload(const std::string& path);

private:
    std::mutex mutex;
    boost::condition_variable_any downloadFinished;
    boost::condition_variable_any scanFinished;
    std::map<std::string, int> scanPaths;
    std::map<std::string, int> downloadPaths;
};
