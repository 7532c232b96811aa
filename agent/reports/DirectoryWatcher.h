#pragma once
// Waits for changes below one folder. The platform file supplies the
// watcher (DirectoryWatcher_linux.cpp: inotify on the folder and on each
// subfolder as it appears). One thread uses a watcher; another thread wakes
// a wait by changing something in the folder.
#include <string>
#include <utility>

class DirectoryWatcher {
public:
    enum WaitResult { CHANGED = 0, TIMED_OUT = 1 };

    virtual ~DirectoryWatcher() = default;
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // True when watching of the folder began.
    virtual bool startWatchDir() = 0;
    // Waits up to timeoutMs: CHANGED when something below the folder
    // changed, TIMED_OUT when the time ran out, any other value for another
    // reason.
    virtual int waitForChanges(int timeoutMs) = 0;
    // False asks the caller to call startWatchDir again.
    virtual bool contWatchDir() = 0;
    virtual bool stopWatchDir() = 0;

    // The caller owns the watcher.
    static DirectoryWatcher* createDirectoryWatcher(const std::string& path, bool option);

protected:
    DirectoryWatcher(std::string path, bool option) : mPath(std::move(path)), mOption(option) {}

    std::string mPath;
    bool mOption;
};
