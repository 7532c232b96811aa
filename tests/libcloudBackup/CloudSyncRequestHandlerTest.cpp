// The engine's own work queue: the folder status healing runs on its
// worker with the handler's reader, at most one healing is pending at a
// time, nothing is queued while sync stops, and destruction drops what is
// still queued and waits for the running request.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncRequestHandler.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace cloudsynctest;

namespace {

// Tests the request handler with an engine whose healing does no work: it notes the reader it was
// given and counts the call. A request stopped at the gate keeps the worker busy, so whatever is
// inserted next stays queued until the gate opens. The tests then read the run, deletion and heal
// counters to tell which requests ran, were refused or were dropped. The pending mark is read
// through a static call, so it is not tied to one handler.
class HealCountingEngine : public CloudSync {
public:
    using CloudSync::CloudSync;
    void healFoldersStatuses(SyncCacheReader* reader) override {
        // Stored before the count goes up, so a test released by waitForHeals() finds the reader
        // already set.
        readerSeen = reader;
        ++heals;
        healed.notify_all();
    }
    // Counts from the engine's creation, not from the call: a test waiting for a second healing
    // passes 2. Returns false after 60 seconds.
    bool waitForHeals(int n) {
        std::unique_lock<std::mutex> lock(healMutex);
        return healed.wait_for(lock, std::chrono::seconds(60), [&] { return heals >= n; });
    }
    std::atomic<int> heals{0};
    std::atomic<SyncCacheReader*> readerSeen{nullptr};

private:
    std::mutex healMutex;
    std::condition_variable_any healed;
};

// A request that waits at the gate; counts its runs and deletions.
class GateRequest : public IRequestInQueue {
public:
    GateRequest(Gate& gate, std::atomic<int>& runs, std::atomic<int>& deleted)
        : mGate(gate), mRuns(runs), mDeleted(deleted) {}
    ~GateRequest() override { ++mDeleted; }
    int execute() override {
        // Counted before the gate, so a request still held there already shows as run.
        ++mRuns;
        mGate.pass();
        return 0;
    }

private:
    // The gate and both counters belong to the fixture and must outlive the request, whose
    // destructor still writes to one of them.
    Gate& mGate;
    std::atomic<int>& mRuns;
    std::atomic<int>& mDeleted;
};

class CloudSyncRequestHandlerTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        engine = std::make_unique<HealCountingEngine>(nullptr, &module, management, "", nullptr, "/config/template",
                                                      &fsHelper, nullptr, nullptr);
        // A second view of the engine that the base fixture owns, valid only as long as that
        // engine is.
        counting = static_cast<HealCountingEngine*>(engine.get());
        cacheWriter = SyncCacheWriter::createSyncCacheWriter(&cacheInfo, false, -1, false);
        handler = std::make_unique<CloudSyncRequestHandler>(engine.get(), &cacheInfo);
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so the gate and counters would go before the
        // handler. Resetting it here ends its worker while they still exist.
        handler.reset();
        cacheWriter.reset();
        CloudSyncFixture::TearDown();
    }
    // The handler takes over the pointer and deletes the request even when it refuses it, so
    // callers do not free it.
    GateRequest* gated() { return new GateRequest(gate, gateRuns, gateDeleted); }

    TempDir cacheDir;
    synccachetest::RecordingCloudSyncHandler cacheHandler;
    SyncCacheInfo cacheInfo{cacheDir.path(), &cacheHandler};
    std::unique_ptr<SyncCacheWriter> cacheWriter;
    std::unique_ptr<CloudSyncRequestHandler> handler;
    HealCountingEngine* counting = nullptr;
    Gate gate;
    std::atomic<int> gateRuns{0};
    std::atomic<int> gateDeleted{0};
};

TEST_F(CloudSyncRequestHandlerTest, OneHealingIsPendingAtATime) {
    ASSERT_TRUE(handler->insertRequest(gated()));
    // Without this wait the worker might not be held yet, and a healing could run and clear the
    // mark before the second ask.
    ASSERT_TRUE(gate.waitForWaiters(1));
    // The worker is busy: the first ask is queued, the second dropped.
    EXPECT_TRUE(handler->sendHealFoldersStatusesRequest());
    EXPECT_FALSE(handler->sendHealFoldersStatusesRequest());
    EXPECT_TRUE(RequestHealFoldersStatuses::isPending());
    gate.open();
    ASSERT_TRUE(counting->waitForHeals(1));
    // Deleted after it ran: the next ask is queued again.
    ASSERT_TRUE(agenttest::eventually([] { return !RequestHealFoldersStatuses::isPending(); }));
    EXPECT_TRUE(handler->sendHealFoldersStatusesRequest());
    ASSERT_TRUE(counting->waitForHeals(2));
    // waitForHeals() only proves at least two; this shows that the dropped ask did not run later.
    EXPECT_EQ(counting->heals, 2);
    ASSERT_NE(counting->readerSeen.load(), nullptr) << "the handler's own reader";
}

TEST_F(CloudSyncRequestHandlerTest, NothingIsQueuedWhileSyncStops) {
    engine->setShouldTerm(true);
    EXPECT_FALSE(handler->sendHealFoldersStatusesRequest());
    EXPECT_FALSE(RequestHealFoldersStatuses::isPending()) << "the discarded request clears the mark";
    EXPECT_FALSE(handler->insertRequest(gated()));
    // The refused request was deleted within insertRequest() and did not run.
    EXPECT_EQ(gateDeleted, 1);
    EXPECT_EQ(gateRuns, 0);
    engine->setShouldTerm(false);
    EXPECT_TRUE(handler->sendHealFoldersStatusesRequest());
    EXPECT_TRUE(counting->waitForHeals(1));
}

TEST_F(CloudSyncRequestHandlerTest, DestructionWaitsForTheRunningRequestAndDropsTheQueued) {
    ASSERT_TRUE(handler->insertRequest(gated()));
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_TRUE(handler->sendHealFoldersStatusesRequest());
    ASSERT_TRUE(handler->insertRequest(gated()));
    // The reset blocks while a request is at the gate, so it needs a thread of its own; this one
    // must stay free to open the gate.
    std::future<void> destroyed = std::async(std::launch::async, [&] { handler.reset(); });
    // The queued ones go before the worker is joined.
    ASSERT_TRUE(agenttest::eventually([&] { return gateDeleted == 1 && !RequestHealFoldersStatuses::isPending(); }));
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the running request holds the destruction";
    gate.open();
    // Joins the destruction, so the counters below are final.
    destroyed.get();
    EXPECT_EQ(gateRuns, 1);
    // One deletion is the queued request, the other the one that ran.
    EXPECT_EQ(gateDeleted, 2);
    EXPECT_EQ(counting->heals, 0);
    EXPECT_FALSE(RequestHealFoldersStatuses::isPending());
}

}  // namespace
