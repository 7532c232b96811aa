#pragma once
// The platform-neutral base of a synced folder's change listener. Its
// bodies are what a listener that watches the whole tree by itself and
// knows nothing beyond its events answers; a platform listener overrides
// what it knows better. Owned by the folder model; deleting a listener
// stops it.
#include "libcloudBackup/syncCache/NewerPlaceLookup.h"

#include <atomic>
#include <string>

class CloudFile;

class FileChangeListener : public NewerPlaceLookup {
public:
    // What addWatchDir hands out for a directory watched on its own.
    struct Watch;
    // isFileExistInFileSystem's answer for an item it finds on disk.
    static constexpr int FILE_EXISTS = 2;

    ~FileChangeListener() override = default;

    // Null: no watch of its own; lastScanNumber is left as it is.
    virtual Watch* addWatchDir(long long folderId, const std::string& fullPath, long long& lastScanNumber);
    virtual void setWatchDirScanned(long long folderId, long long watch, long long scanNumber);
    // 0: unknown.
    virtual int isFileExistInFileSystem(CloudFile* file);
    // May move file to the item's newer place; answers NO_NEWER_PATH here.
    int updatePathAndNameFromInodeIfExists(long long folderId, CloudFile* file) override;

    // Stops delivering and waits for the listener's own thread, if it has
    // one; any other thread, more than once.
    virtual void stop() {}
    // Once set the listener delivers no further events; any thread.
    void setShouldStop() { mShouldStop = true; }
    bool shouldStop() const { return mShouldStop; }

protected:
    virtual Watch* addWatchDir(const std::string& fullPath);

private:
    std::atomic<bool> mShouldStop{false};
};
