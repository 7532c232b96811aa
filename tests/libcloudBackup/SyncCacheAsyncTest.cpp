// The asynchronous counter service: counters handed out at once, recounts
// queued once per kind, background status changes.
#include "libcloudBackup/syncCache/RequestGetNumFilesInDownload.h"
#include "libcloudBackup/syncCache/RequestGetNumNotSyncedFiles.h"
#include "libcloudBackup/syncCache/SyncCacheAsync.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace synccachetest;

// Holds the service's worker until released; tells when it started.
struct Gate {
    struct Request : IRequestInQueue {
        explicit Request(Gate& gate) : mGate(gate) {}
        int execute() override {
            mGate.started.set_value();
            mGate.released.wait();
            return 0;
        }
        Gate& mGate;
    };
    void release() { open.set_value(); }

    std::promise<void> started;
    std::promise<void> open;
    // Initialised from `open`, so it has to stay declared after it.
    std::shared_future<void> released = open.get_future().share();
};

// Runs on the worker after everything queued before it.
struct Marker : IRequestInQueue {
    explicit Marker(std::promise<void>& done) : mDone(done) {}
    int execute() override {
        mDone.set_value();
        return 0;
    }
    std::promise<void>& mDone;
};

class SyncCacheAsyncTest : public SyncCacheWriterRowsTest {
protected:
    void SetUp() override {
        SyncCacheWriterRowsTest::SetUp();
        // The base set-up goes first, as the service is handed the writer as a raw pointer.
        service = std::make_unique<SyncCacheAsync>(&info, writer.get());
    }
    void TearDown() override {
        // The running flags are static and would carry over into the next test, so they are
        // checked once the service is gone.
        service.reset();
        EXPECT_FALSE(RequestGetNumNotSyncedFiles::isRunning());
        EXPECT_FALSE(RequestGetNumFilesInDownload::isRunning());
    }
    // Waits until the worker ran everything queued so far.
    void drain() {
        // Relies on the queue's order: the marker's turn comes after all earlier requests. With a
        // gate still closed this would wait forever, so release the gate first.
        std::promise<void> done;
        service->insertRequest(new Marker(done));
        done.get_future().wait();
    }
    // Holds the worker; the returned gate must be released.
    std::unique_ptr<Gate> hold() {
        auto gate = std::make_unique<Gate>();
        service->insertRequest(new Gate::Request(*gate));
        // Returns only once the worker is inside the gate's request; whatever is queued from then
        // on stays pending, which lets a test look at the flags without a race.
        gate->started.get_future().wait();
        return gate;
    }

    std::unique_ptr<SyncCacheAsync> service;
};

// The folder's stored count is 3 and the cached one 7, so getting 7 both before and after the
// drain shows that no recount took place.
TEST_F(SyncCacheAsyncTest, APositiveCounterIsHandedOutWithoutRecount) {
    writer->setUploadCounterForFolder(1, 3);
    info.setFilesToUploadCounter(7);
    EXPECT_EQ(7, service->getNumNotSyncedFiles(false));
    EXPECT_FALSE(RequestGetNumNotSyncedFiles::isRunning());
    drain();
    EXPECT_EQ(7, info.getFilesToUploadCounter());
}

TEST_F(SyncCacheAsyncTest, ANegativeCounterIsReportedAsZeroAndRecountedOnce) {
    writer->setUploadCounterForFolder(1, 3);
    writer->setUploadCounterForFolder(2, 2);
    TraceCapture trace(DLOG_ERROR);
    // Without the gate the recount could finish before the checks for the zero and the running
    // flag.
    auto gate = hold();
    info.setFilesToUploadCounter(-2);
    EXPECT_EQ(0, service->getNumNotSyncedFiles(false));
    EXPECT_EQ(0, info.getFilesToUploadCounter());
    EXPECT_TRUE(RequestGetNumNotSyncedFiles::isRunning());
    EXPECT_FALSE(service->sendRequestGetNumNotSyncedFiles()) << "one is pending";
    gate->release();
    drain();
    EXPECT_FALSE(RequestGetNumNotSyncedFiles::isRunning());
    // The recount adds up the folders, 3 + 2, and replaces the zero stored in the meantime.
    EXPECT_EQ(5, info.getFilesToUploadCounter());
    const std::string text = trace.captured();
    const std::string line = "getNumNotSyncedFiles: filesToUploadCounter = -2 is negative!";
    EXPECT_NE(std::string::npos, text.find(line));
    // First and last match coincide, so the line was logged exactly once.
    EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST_F(SyncCacheAsyncTest, ForcedDownloadCountsQueueOneRecount) {
    writer->setDownloadCounterForFolder(1, 4);
    auto gate = hold();
    info.setFilesToDownloadCounter(9);
    // Even when forced, the call returns the cached 9 at once; the recounted 4 shows up only after
    // the worker has run. The second call finds a request pending and adds none.
    EXPECT_EQ(9, service->getNumFilesInDownload(true));
    EXPECT_EQ(9, service->getNumFilesInDownload(true));
    EXPECT_TRUE(RequestGetNumFilesInDownload::isRunning());
    EXPECT_FALSE(service->sendRequestGetNumFilesInDownload());
    gate->release();
    drain();
    EXPECT_EQ(4, info.getFilesToDownloadCounter());
    // Accepted again, because the finished recount cleared its flag.
    EXPECT_TRUE(service->sendRequestGetNumFilesInDownload());
    drain();
}

TEST_F(SyncCacheAsyncTest, TheBlockingCountReturnsTheRecount) {
    writer->setDownloadCounterForFolder(1, 4);
    writer->setDownloadCounterForFolder(2, 2);
    info.setFilesToDownloadCounter(99);
    EXPECT_EQ(6, service->getNumFilesInDownloadBlocking(true));
    // A negative counter brings a recount even without force: both calls return 4 + 2.
    info.setFilesToDownloadCounter(-1);
    EXPECT_EQ(6, service->getNumFilesInDownloadBlocking(false));
}

TEST_F(SyncCacheAsyncTest, StatusChangesOfAFolderRunInTheBackground) {
    add(FileRow("", "a").synced(0));
    add(FileRow("", "b").synced(1));
    add(FileRow("", "c").synced(0).folder(2));
    TraceCapture trace(DLOG_ERROR);
    // The arguments are folder, new status, old status. Equal statuses are only logged. The second
    // request changes "a" to 4 but leaves "b", whose status is not the old one, and "c", which is
    // in folder 2. The third names a folder without rows.
    service->sendRequestUpdateFileSyncedByFolderID(1, FILE_SYNC_PENDING, FILE_SYNC_PENDING);
    service->sendRequestUpdateFileSyncedByFolderID(1, FILE_SYNC_FOLDER_READ_ONLY, FILE_SYNC_PENDING);
    service->sendRequestUpdateFileSyncedByFolderID(3, FILE_SYNC_FOLDER_READ_ONLY, FILE_SYNC_PENDING);
    drain();
    EXPECT_EQ((std::vector<std::string>{"a|4", "b|1", "c|0"}), rows("name, synced"));
    EXPECT_NE(std::string::npos,
              trace.captured().find("RequestUpdateFileSyncedByFolderID: old and new statuses are the same (0)"));
}

TEST_F(SyncCacheAsyncTest, DestroyingTheServiceDiscardsAQueuedRecountAndItsFlag) {
    auto gate = hold();
    EXPECT_TRUE(service->sendRequestGetNumNotSyncedFiles());
    EXPECT_TRUE(service->sendRequestGetNumFilesInDownload());
    // Destruction blocks until the gate opens, so it needs its own thread; `service` must not be
    // touched here before destroyed.get().
    auto destroyed = std::async(std::launch::async, [&] { service.reset(); });
    // The queue is emptied before the worker is joined, which waits for the gate.
    EXPECT_TRUE(agenttest::eventually(
        [] { return !RequestGetNumNotSyncedFiles::isRunning() && !RequestGetNumFilesInDownload::isRunning(); }));
    EXPECT_FALSE(RequestGetNumNotSyncedFiles::isRunning());
    EXPECT_FALSE(RequestGetNumFilesInDownload::isRunning());
    // Released only after the flags were seen cleared; earlier, the worker could have run the
    // recounts and cleared them itself.
    gate->release();
    destroyed.get();
    service = std::make_unique<SyncCacheAsync>(&info, writer.get());
    EXPECT_TRUE(service->sendRequestGetNumNotSyncedFiles());
    drain();
}

}  // namespace
