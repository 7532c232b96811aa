#pragma once
// The state that all connections of one sync cache share: the cache folder,
// this device's UUID, the local version counter, the counts of files waiting
// for upload and download, the closing flag and the flag by which a forced
// WAL checkpoint holds back new iterations. Owned by the engine, which keeps
// it across reopenings (reInit) and outlives every connection to the cache;
// the handler is borrowed and must outlive this object.
// Threads: the counters and the version take their own mutexes and may be
// used from any thread; path, WAL name and UUID change only while no
// connection works (reInit, writer creation).
#include <boost/thread/condition_variable.hpp>

#include <atomic>
#include <mutex>
#include <string>

class CloudSyncHandler;

class SyncCacheInfo {
public:
    static constexpr const char* DB_FILE_NAME = "CloudSync.db";
    static constexpr const char* WAL_FILE_NAME = "CloudSync.db-wal";
    static constexpr const char* SHM_FILE_NAME = "CloudSync.db-shm";
    // Above this many queued downloads new background downloads wait.
    static constexpr int BG_DOWNLOAD_SLOTS = 50;
    // The queue level at which waiting downloads are woken.
    static constexpr int BG_DOWNLOAD_WAKE_LEVEL = 20;

    SyncCacheInfo(const std::string& path, CloudSyncHandler* handler);
    virtual ~SyncCacheInfo();
    SyncCacheInfo(const SyncCacheInfo&) = delete;
    SyncCacheInfo& operator=(const SyncCacheInfo&) = delete;

    // New folder: clears UUID, version, closing and checkpoint flags; the
    // upload and download counters keep their values.
    virtual void reInit(const std::string& path);
    virtual std::string getPath() const;
    virtual const std::string& getSyncWalDBName() const;
    virtual std::string getDeviceUuid() const;
    virtual void setDeviceUUID(const std::string& uuid);

    virtual void handleResetCloudSync();

    virtual bool getShouldClose() const;
    // True also wakes download-slot waiters and wait-on-lock waiters.
    virtual void setShouldClose(bool close);

    virtual long long getMaxVersion();
    virtual long long increaseAndGetMaxVersion();
    virtual void setMaxVersion(long long version);

    virtual int getFilesToUploadCounter();
    virtual void setFilesToUploadCounter(int value);
    // n <= 0 does nothing; a negative counter stays until it is set again.
    virtual void increaseFilesToUploadCounter(int n);
    virtual void decreaseFilesToUploadCounter(int n);

    virtual int getFilesToDownloadCounter();
    virtual void setFilesToDownloadCounter(int value);
    virtual void increaseFilesToDownloadCounter(int n);
    // Wakes download-slot waiters when the counter lands on 20 or at/below 0.
    virtual void decreaseFilesToDownloadCounter(int n);

    virtual void addFileToUpdateList(long long folderId, const std::string& path);

    virtual void setShouldPerformWalCheckpoint(bool perform);
    // Holds back a new iteration while a forced checkpoint waits for the
    // readers to leave the log; never waits in a thread that itself holds a
    // live iterator of this cache, which the checkpoint would wait for.
    virtual void waitForWalCheckpointIfNeeded();
    // With more than 50 queued downloads waits for one wake-up.
    virtual void waitForBgDownloadSlots();

    // Marks a live iterator of this cache in the calling thread for its
    // lifetime; every cache iterator holds one.
    class LiveIterator {
    public:
        explicit LiveIterator(SyncCacheInfo& info);
        ~LiveIterator();
        LiveIterator(const LiveIterator&) = delete;
        LiveIterator& operator=(const LiveIterator&) = delete;

    private:
        SyncCacheInfo& mInfo;
    };
    bool threadHoldsLiveIterator() const;

    // The writer's wait-on-lock protocol (shared by all caches).
    static std::mutex mWaitWriterMutex;
    static boost::condition_variable_any mWaitWriterConditionVariable;
    // True while the cache was created anew in this run.
    static std::atomic<bool> mFirstRun;

private:
    std::string mPath;
    std::string mWalName;
    std::string mDeviceUuid;
    CloudSyncHandler* const mHandler;

    std::mutex mCloseMutex;
    std::atomic<bool> mShouldClose{false};

    std::mutex mVersionMutex;
    long long mMaxVersion = 0;

    std::mutex mUploadMutex;
    int mFilesToUpload = 0;

    std::mutex mDownloadMutex;
    boost::condition_variable_any mDownloadSlots;
    int mFilesToDownload = 0;

    std::mutex mCheckpointMutex;
    boost::condition_variable_any mCheckpointDone;
    std::atomic<bool> mShouldPerformWalCheckpoint{false};
};
