/*
 * Holds the counters, flags and condition variables by which threads working on one sync cache
 * hold each other back and wake each other. The version and file counters are plain numbers under
 * mutexes, while the closing and checkpoint flags are atomics that are also written under a mutex.
 * A waiter tests its condition under the same mutex that the waking side takes to notify, so a
 * notification cannot fall between the test and the wait. A count of live iterators kept per
 * thread stops a thread from waiting for a checkpoint that it blocks itself.
 */
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include "libcloudBackup/syncCache/CloudSyncHandler.h"

#include <map>

std::mutex SyncCacheInfo::mWaitWriterMutex;
boost::condition_variable_any SyncCacheInfo::mWaitWriterConditionVariable;
std::atomic<bool> SyncCacheInfo::mFirstRun{false};

namespace {
// Live iterators per cache in this thread.
std::map<const SyncCacheInfo*, int>& liveIterators() {
    thread_local std::map<const SyncCacheInfo*, int> counts;
    return counts;
}
}  // namespace

SyncCacheInfo::SyncCacheInfo(const std::string& path, CloudSyncHandler* handler) : mHandler(handler) {
    // A virtual call in a constructor runs this class's own reInit, even when the object under
    // construction is of a derived class.
    reInit(path);
}

SyncCacheInfo::~SyncCacheInfo() {
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    mDownloadSlots.notify_all();
}

void SyncCacheInfo::reInit(const std::string& path) {
    mPath = path;
    mWalName = path + "/" + WAL_FILE_NAME;
    mDeviceUuid.clear();
    setMaxVersion(0);
    setShouldClose(false);
    std::lock_guard<std::mutex> lock(mCheckpointMutex);
    mShouldPerformWalCheckpoint = false;
    mCheckpointDone.notify_all();
}

std::string SyncCacheInfo::getPath() const { return mPath; }

const std::string& SyncCacheInfo::getSyncWalDBName() const { return mWalName; }

std::string SyncCacheInfo::getDeviceUuid() const { return mDeviceUuid; }

void SyncCacheInfo::setDeviceUUID(const std::string& uuid) { mDeviceUuid = uuid; }

void SyncCacheInfo::handleResetCloudSync() {
    if (mHandler) mHandler->handleResetCloudSync();
}

bool SyncCacheInfo::getShouldClose() const { return mShouldClose; }

void SyncCacheInfo::setShouldClose(bool close) {
    {
        std::lock_guard<std::mutex> lock(mCloseMutex);
        mShouldClose = close;
    }
    if (!close) return;
    {
        // The closing flag is stored before this lock is taken. A thread in waitForBgDownloadSlots
        // has therefore either not tested the flag yet and will see it, or is already waiting and
        // receives the notification.
        std::lock_guard<std::mutex> lock(mDownloadMutex);
        mDownloadSlots.notify_all();
    }
    std::lock_guard<std::mutex> lock(mWaitWriterMutex);
    mWaitWriterConditionVariable.notify_all();
}

long long SyncCacheInfo::getMaxVersion() {
    std::lock_guard<std::mutex> lock(mVersionMutex);
    return mMaxVersion;
}

long long SyncCacheInfo::increaseAndGetMaxVersion() {
    std::lock_guard<std::mutex> lock(mVersionMutex);
    return ++mMaxVersion;
}

void SyncCacheInfo::setMaxVersion(long long version) {
    std::lock_guard<std::mutex> lock(mVersionMutex);
    mMaxVersion = version;
}

int SyncCacheInfo::getFilesToUploadCounter() {
    std::lock_guard<std::mutex> lock(mUploadMutex);
    return mFilesToUpload;
}

void SyncCacheInfo::setFilesToUploadCounter(int value) {
    std::lock_guard<std::mutex> lock(mUploadMutex);
    mFilesToUpload = value;
}

void SyncCacheInfo::increaseFilesToUploadCounter(int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mUploadMutex);
    if (mFilesToUpload >= 0) mFilesToUpload += n;
}

void SyncCacheInfo::decreaseFilesToUploadCounter(int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mUploadMutex);
    mFilesToUpload -= n;
}

int SyncCacheInfo::getFilesToDownloadCounter() {
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    return mFilesToDownload;
}

void SyncCacheInfo::setFilesToDownloadCounter(int value) {
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    mFilesToDownload = value;
}

void SyncCacheInfo::increaseFilesToDownloadCounter(int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    if (mFilesToDownload >= 0) mFilesToDownload += n;
}

void SyncCacheInfo::decreaseFilesToDownloadCounter(int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    mFilesToDownload -= n;
    // The first test is for equality, so waiters are released once on the way down: going from 21
    // to 20 wakes them, while 20 to 19 is silent until the counter reaches 0 or less.
    if (mFilesToDownload == BG_DOWNLOAD_WAKE_LEVEL || mFilesToDownload <= 0) mDownloadSlots.notify_all();
}

void SyncCacheInfo::addFileToUpdateList(long long folderId, const std::string& path) {
    if (mHandler) mHandler->addFileToUpdateList(folderId, path);
}

void SyncCacheInfo::setShouldPerformWalCheckpoint(bool perform) {
    std::lock_guard<std::mutex> lock(mCheckpointMutex);
    mShouldPerformWalCheckpoint = perform;
    mCheckpointDone.notify_all();
}

void SyncCacheInfo::waitForWalCheckpointIfNeeded() {
    // These tests take no checkpoint mutex, which keeps the usual case, no checkpoint pending,
    // cheap. The loop below tests again under the mutex, because the flag may have changed in
    // between.
    if (!mShouldPerformWalCheckpoint || getShouldClose() || threadHoldsLiveIterator()) return;
    std::unique_lock<std::mutex> lock(mCheckpointMutex);
    while (mShouldPerformWalCheckpoint && !getShouldClose()) mCheckpointDone.wait(lock);
}

void SyncCacheInfo::waitForBgDownloadSlots() {
    if (getFilesToDownloadCounter() <= BG_DOWNLOAD_SLOTS || getShouldClose()) return;
    std::unique_lock<std::mutex> lock(mDownloadMutex);
    // The getter above locks mDownloadMutex itself, so it must run before this lock is held. The
    // wait is not in a loop: a caller that finds 51 queued goes on after one wake-up, whatever the
    // counter is then.
    if (mFilesToDownload > BG_DOWNLOAD_SLOTS && !getShouldClose()) mDownloadSlots.wait(lock);
}

SyncCacheInfo::LiveIterator::LiveIterator(SyncCacheInfo& info) : mInfo(info) { ++liveIterators()[&mInfo]; }

SyncCacheInfo::LiveIterator::~LiveIterator() {
    auto& counts = liveIterators();
    auto it = counts.find(&mInfo);
    // The entry is erased at zero because threadHoldsLiveIterator only asks whether a key exists.
    // The counts belong to the thread, so an iterator destroyed on another thread would leave its
    // creator marked as holding one.
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

bool SyncCacheInfo::threadHoldsLiveIterator() const { return liveIterators().count(this) != 0; }
