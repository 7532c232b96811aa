#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include "libcloudBackup/syncCache/CloudSyncHandler.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

// Waits for a thread's result with a generous bound; a thread that must stay
// blocked is checked after a short look and released by the test.
constexpr auto kBound = std::chrono::seconds(30);
constexpr auto kLook = std::chrono::milliseconds(200);

struct CountingHandler : CloudSyncHandler {
    void handleResetCloudSync() override { ++resets; }
    void addFileToUpdateList(long long folderId, const std::string& path) override {
        lastFolder = folderId;
        lastPath = path;
    }
    int resets = 0;
    long long lastFolder = 0;
    std::string lastPath;
};

// Tells when a waiting call has read the counter or the closing flag, just
// before it waits, so that a test acts on a waiter and not on a late thread.
class WatchedInfo : public SyncCacheInfo {
public:
    WatchedInfo() : SyncCacheInfo("/c", nullptr) {}
    int getFilesToDownloadCounter() override {
        mRead = true;
        return SyncCacheInfo::getFilesToDownloadCounter();
    }
    bool getShouldClose() const override {
        mRead = true;
        return SyncCacheInfo::getShouldClose();
    }
    // Starts fn on a thread and returns once it is about to wait.
    std::future<void> start(std::function<void()> fn) {
        mRead = false;
        auto blocked = std::make_shared<agenttest::BlockedThread>();
        auto future = std::async(std::launch::async, [blocked, fn] {
            blocked->mark();
            fn();
        });
        // Asleep after the read is asleep in the wait; a call that does not
        // wait ends instead, and the test sees it did.
        EXPECT_TRUE(agenttest::eventually([&] {
            return (mRead && blocked->sleeping()) || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        return future;
    }

private:
    mutable std::atomic<bool> mRead{false};
};

TEST(SyncCacheInfoTest, NamesComeFromTheFolderAndCallsReachTheHandler) {
    CountingHandler handler;
    SyncCacheInfo info("/v/.zovra/cloudSync", &handler);
    EXPECT_EQ("/v/.zovra/cloudSync", info.getPath());
    EXPECT_EQ("/v/.zovra/cloudSync/CloudSync.db-wal", info.getSyncWalDBName());
    info.handleResetCloudSync();
    info.addFileToUpdateList(7, "a/b");
    EXPECT_EQ(1, handler.resets);
    EXPECT_EQ(7, handler.lastFolder);
    EXPECT_EQ("a/b", handler.lastPath);
}

TEST(SyncCacheInfoTest, ANegativeUploadCounterRefusesIncreasesUntilSet) {
    SyncCacheInfo info("/c", nullptr);
    info.setFilesToUploadCounter(-1);
    info.increaseFilesToUploadCounter(3);
    EXPECT_EQ(-1, info.getFilesToUploadCounter());
    info.setFilesToUploadCounter(0);
    info.increaseFilesToUploadCounter(3);
    info.increaseFilesToUploadCounter(0);
    info.decreaseFilesToUploadCounter(-2);
    EXPECT_EQ(3, info.getFilesToUploadCounter());
    info.decreaseFilesToUploadCounter(5);
    EXPECT_EQ(-2, info.getFilesToUploadCounter());
}

TEST(SyncCacheInfoTest, VersionsGrowByOne) {
    SyncCacheInfo info("/c", nullptr);
    info.setMaxVersion(41);
    EXPECT_EQ(42, info.increaseAndGetMaxVersion());
    EXPECT_EQ(42, info.getMaxVersion());
}

// Whether a thread waiting for download slots is released by decreasing
// the counter from `from` by one.
TEST(SyncCacheInfoTest, DownloadSlotWaitersWakeAtTwentyAndAtZeroOnly) {
    struct Case {
        int from;
        bool wakes;
    } cases[] = {{21, true}, {22, false}, {1, true}};
    for (const auto& c : cases) {
        WatchedInfo info;
        info.setFilesToDownloadCounter(100);
        auto waiter = info.start([&] { info.waitForBgDownloadSlots(); });
        info.setFilesToDownloadCounter(c.from);
        info.decreaseFilesToDownloadCounter(1);
        const bool released = waiter.wait_for(c.wakes ? kBound : kLook) == std::future_status::ready;
        EXPECT_EQ(c.wakes, released) << "from " << c.from;
        info.setShouldClose(true);
        waiter.get();
    }
}

TEST(SyncCacheInfoTest, FiftyQueuedDownloadsDoNotWaitFiftyOneDoUntilOneWakeUp) {
    WatchedInfo info;
    info.setFilesToDownloadCounter(50);
    info.waitForBgDownloadSlots();
    info.setFilesToDownloadCounter(51);
    auto waiter = info.start([&] { info.waitForBgDownloadSlots(); });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(kLook));
    info.setFilesToDownloadCounter(21);
    info.decreaseFilesToDownloadCounter(1);
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    // One wake-up is enough even though the queue is still long.
    info.setFilesToDownloadCounter(70);
    auto again = info.start([&] { info.waitForBgDownloadSlots(); });
    info.setFilesToDownloadCounter(1);
    info.decreaseFilesToDownloadCounter(1);
    info.setFilesToDownloadCounter(70);
    EXPECT_EQ(std::future_status::ready, again.wait_for(kBound));
}

TEST(SyncCacheInfoTest, ClosingReleasesSlotAndWriterWaitersButNotCheckpointWaiters) {
    WatchedInfo info;
    info.setFilesToDownloadCounter(60);
    info.setShouldPerformWalCheckpoint(true);
    std::atomic<bool> writerWoken{false};
    auto slots = info.start([&] { info.waitForBgDownloadSlots(); });
    auto checkpoint = info.start([&] { info.waitForWalCheckpointIfNeeded(); });
    std::atomic<bool> writerWaits{false};
    auto writer = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(SyncCacheInfo::mWaitWriterMutex);
        writerWaits = true;
        SyncCacheInfo::mWaitWriterConditionVariable.wait(lock);
        writerWoken = true;
    });
    // The waiter holds the mutex until it waits.
    ASSERT_TRUE(agenttest::eventually([&] { return writerWaits.load(); }));
    { std::lock_guard<std::mutex> lock(SyncCacheInfo::mWaitWriterMutex); }
    info.setShouldClose(true);
    EXPECT_EQ(std::future_status::ready, slots.wait_for(kBound));
    EXPECT_EQ(std::future_status::ready, writer.wait_for(kBound));
    EXPECT_TRUE(writerWoken);
    EXPECT_EQ(std::future_status::timeout, checkpoint.wait_for(kLook));
    info.setShouldPerformWalCheckpoint(false);
    EXPECT_EQ(std::future_status::ready, checkpoint.wait_for(kBound));
}

TEST(SyncCacheInfoTest, CheckpointWaitSkipsAThreadHoldingALiveIterator) {
    WatchedInfo info;
    SyncCacheInfo other("/d", nullptr);
    info.setShouldPerformWalCheckpoint(true);
    {
        SyncCacheInfo::LiveIterator live(info);
        info.waitForWalCheckpointIfNeeded();
        SyncCacheInfo::LiveIterator second(info);
    }
    // Another cache's iterator does not count, nor one of another thread.
    SyncCacheInfo::LiveIterator elsewhere(other);
    auto waiter = info.start([&] { info.waitForWalCheckpointIfNeeded(); });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(kLook));
    EXPECT_FALSE(info.threadHoldsLiveIterator());
    info.setShouldPerformWalCheckpoint(false);
    EXPECT_EQ(std::future_status::ready, waiter.wait_for(kBound));
}

TEST(SyncCacheInfoTest, ReInitKeepsCountersAndClearsTheRest) {
    SyncCacheInfo info("/c", nullptr);
    info.setFilesToUploadCounter(4);
    info.setFilesToDownloadCounter(6);
    info.setDeviceUUID("uuid");
    info.setMaxVersion(9);
    info.setShouldClose(true);
    info.setShouldPerformWalCheckpoint(true);
    info.reInit("/other");
    EXPECT_EQ(4, info.getFilesToUploadCounter());
    EXPECT_EQ(6, info.getFilesToDownloadCounter());
    EXPECT_EQ("", info.getDeviceUuid());
    EXPECT_EQ(0, info.getMaxVersion());
    EXPECT_FALSE(info.getShouldClose());
    EXPECT_EQ("/other/CloudSync.db-wal", info.getSyncWalDBName());
    // The checkpoint flag is clear: this returns at once.
    info.waitForWalCheckpointIfNeeded();
}

}  // namespace
