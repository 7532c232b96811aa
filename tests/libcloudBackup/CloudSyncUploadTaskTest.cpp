// The upload task's own threads on a real sync cache, without a portal: the
// repair a worker starts while the engine's thread stops the task.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/BoostThread.h"
#include "common/Paths.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"
#include "tests/support/Eventually.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

using namespace cloudsynctest;

class CloudSyncUploadTaskTestAccess {
public:
    static bool holdsRepairThread(CloudSyncUploadTask& task) { return task.startRepair || task.attachRepair; }
};

namespace {

class CloudSyncUploadTaskTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        const std::string root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/A").c_str(), 0755), 0);
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        makeEngine();
        load();
        ASSERT_NO_FATAL_FAILURE(openCacheWithFolderA(root, root + "/A"));
        // A portal version that accepts the repair of unsynced files.
        ASSERT_TRUE(database.db->setWithTransaction("/status/services/portalVersion", DataSet("5.0.77")));
    }
};

TEST_F(CloudSyncUploadTaskTest, AStopKeepsTheAttachRepairFromStartingUntilTheNextRun) {
    SyncCacheWriter* writer = engine->getSyncCacheWriter();
    CloudSyncUploadTask task(nullptr, nullptr, engine.get(), nullptr, writer, nullptr, nullptr, false);
    // A worker's first idle GetChanges starts the repair while the engine's
    // thread stops the task.
    std::atomic<bool> go{false};
    std::thread worker([&] {
        while (!go) std::this_thread::yield();
        task.fixFilesAfterAttach(writer);
    });
    std::thread stopper([&] {
        while (!go) std::this_thread::yield();
        task.shouldStop();
        task.term();
    });
    go = true;
    worker.join();
    stopper.join();
    EXPECT_FALSE(CloudSyncUploadTaskTestAccess::holdsRepairThread(task));

    // A repair started after term would outlive its join and hold the slot
    // that the next run's repair needs.
    task.fixFilesAfterAttach(writer);
    EXPECT_FALSE(CloudSyncUploadTaskTestAccess::holdsRepairThread(task));

    TraceCapture trace;
    task.reset();
    task.fixFilesAfterAttach(writer);
    EXPECT_TRUE(agenttest::eventually(
        [&] { return trace.captured().find("Didn't update any file not marked as synced") != std::string::npos; }));
}

}  // namespace
