#pragma once
// Keeps, per synced folder, what waits on the local file system and resumes
// it: downloads that failed for want of disk space wait until the folder's
// volume has more free bytes than the smallest need; files that were
// locked wait until they can be opened (then the download side retries and
// the engine re-reads the file); folder paths that collide with a special
// system file are only remembered and answered. Its thread passes every 30
// seconds while anything waits and sleeps on a condition while nothing
// does.
// Ownership: made by the engine at each sync start and destroyed after
// stopMonitor and the end of its thread; the services are borrowed.
// Threads: runMonitor on the monitor's own thread; every other operation
// from any thread (each collection has its own lock).
// Lock order: stopMutex, then foldersMutex, listenersMutex and lockedMutex
// (the thread's wait condition); listenersMutex, lockedMutex or
// specialMutex, then foldersMutex. No other lock is taken under them: the
// engine and the cache are called with all of them free.
#include <boost/thread/condition_variable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

class FileSystemMonitorServices;
class SyncCacheWriter;

class FileSystemMonitor {
public:
    // isFolderInSpecialFileConflict's answers.
    static constexpr int NO_CONFLICT = 0;
    static constexpr int SPECIAL_FILE_CONFLICT = 8;
    static constexpr long long PASS_INTERVAL_SECONDS = 30;

    struct FolderMonitorData {
        // Folder root path to the smallest free-byte need waiting there.
        std::map<std::string, long long> spaceListeners;
        std::unordered_set<std::string> lockedFiles;
        std::unordered_set<std::string> specialFileConflicts;
    };

    // Bytes available to an ordinary user at path; throws a standard
    // exception when the file system cannot tell.
    using SpaceQuery = std::function<unsigned long long(const std::string& path)>;

    explicit FileSystemMonitor(FileSystemMonitorServices* cloudSync);
    ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    void runMonitor(SyncCacheWriter* writer);
    void stopMonitor();
    // One pass over the space listeners and the locked files.
    void checkOnce(SyncCacheWriter* writer);

    void registerSpaceListener(long long folderId, const std::string& path, long long neededBytes);
    void unregisterSpaceListener(long long folderId, const std::string& path);
    void registerLockedFile(long long folderId, const std::string& relativePath);
    void removeLockedFile(long long folderId, const std::string& relativePath);
    bool isFileLocked(long long folderId, const std::string& relativePath);
    void fileClosed(long long folderId, const std::string& relativePath, SyncCacheWriter* writer);
    void addSpecialFileConflict(long long folderId, const std::string& fullCloudName);
    int isFolderInSpecialFileConflict(long long folderId, const std::string& fullCloudName);
    static bool isPathInSet(const std::string& path, const std::unordered_set<std::string>& set);

    // The space listeners' need stored for path; 0 when none.
    long long getSpaceNeed(long long folderId, const std::string& path);
    bool shouldStop() const { return mShouldStop; }
    // Passes made since construction.
    long long getPassCount() const { return passes; }
    // Tests measure free space their own way.
    void setSpaceQuery(SpaceQuery query) { spaceQuery = std::move(query); }

private:
    FolderMonitorData* getOrCreateFolderMonitorData(long long folderId);
    FolderMonitorData* getFolderMonitorData(long long folderId);
    bool anythingWaits();
    void wake();

    std::unique_ptr<boost::condition_variable_any> wakeup;
    std::unique_ptr<std::mutex> stopMutex;
    std::unique_ptr<std::mutex> listenersMutex;
    std::unique_ptr<std::mutex> lockedMutex;
    std::unique_ptr<std::mutex> specialMutex;
    std::unique_ptr<std::mutex> foldersMutex;
    std::atomic<bool> mShouldStop{false};
    std::map<long long, std::unique_ptr<FolderMonitorData>> folders;
    FileSystemMonitorServices* cloudSync;
    SpaceQuery spaceQuery;
    std::atomic<long long> passes{0};
};
