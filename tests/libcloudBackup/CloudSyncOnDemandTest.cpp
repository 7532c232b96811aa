// On-demand downloads of stubs through the running engine against the test
// portal child: a stub made by the change feed is fetched at once, callers
// of a file that is already downloading wait for that one transfer, and
// refusals leave the stub as it is.
#include "tests/libcloudBackup/CloudSyncFeedFixture.h"

#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

using namespace syncfeedtest;
using aapitest::pumpUntil;

namespace {

// Counts what a caller hears about its download.
class CountingProgress : public SyncProgCallback {
public:
    int updateTransferred(const std::string&, int, long long, long long) override {
        ++transferred;
        return 0;
    }
    void fileSyncEnded(const SyncedFolderRef&, const std::string&, const std::string&, const tDateTime&, eRSSyncStatus,
                       const std::string&, const FileSyncStatistics&, const bool&, eSyncDirection) override {
        ++ended;
    }
    // Atomic, because some tests download on threads of their own while the test thread owns this
    // object, so a report need not come from the thread that reads the count.
    std::atomic<int> transferred{0};
    std::atomic<int> ended{0};
};

// The standard fixes the output of mt19937 for a given seed, so one seed gives the same bytes on
// every run. The tests give each file its own seed, so content fetched from the wrong file would
// not compare equal.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

class CloudSyncOnDemandTest : public SyncFeedFixture {
protected:
    // A running engine with stubs on; each put file arrives as a stub.
    void startWithStubs() {
        // Stubs go on before the run starts; otherwise a file that arrives early could come down
        // whole and the wait in stub() would never end well.
        engine().enableDisableStubs(true);
        startRun();
    }
    // Puts the file at the top of the portal folder, waits until the change feed has made the
    // local stub and returns its full local path. EXPECT is used because ASSERT cannot leave a
    // function that returns a value, so after a timeout the test still goes on.
    std::string stub(const std::string& name, const std::string& bytes) {
        put("", name, bytes);
        const std::string local = folderRoot + "/" + name;
        EXPECT_TRUE(pumpUntil([&] { return FSUtils::isStub(local.c_str()); }, 60000)) << name << " became a stub";
        return local;
    }
    CloudSyncDownloadTask* task() { return engine().getCloudSyncDownloadTask(); }
    int onDemand() { return engine().getCloudSyncCounters()->getOnDemandCounter(); }
    // The portal keys its counts by the message type written as text. A type it has not seen has
    // no key and counts as 0, so a test can take a baseline before the first request.
    long long requestsOfType(int type) {
        const JsonValue counts = sPortal->command({{"cmd", "transfer_counts"}});
        const JsonValue& requests = counts["requests"];
        return requests.has(std::to_string(type)) ? requests[std::to_string(type)].asInt() : 0;
    }
    // Requests of the map list (Get Metadata) are held in pairs and
    // answered together once the second arrives.
    void holdMapListsInPairs() {
        sPortal->command({{"cmd", "transfer_script"}, {"msg_type", kGetMetadata}, {"hold", 2}});
    }
    // Returns only once the engine has an answer. While map lists are held in pairs, a lone
    // download must therefore run on its own thread, or the test could not go on to send the
    // request that releases it.
    bool download(const std::string& name, SyncProgCallback* progress = nullptr) {
        return engine().downloadFile(kFolder, name, progress);
    }

    static constexpr int kGetMetadata = 135;
};

TEST_F(CloudSyncOnDemandTest, AStubIsFetchedAndARealFileAnswersAtOnce) {
    startWithStubs();
    const std::string bytes = randomBytes(300000, 1);
    const std::string local = stub("doc.bin", bytes);
    struct stat info;
    ASSERT_EQ(::lstat(local.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 300000);
    // The stub announces the full 300000 bytes but takes no disk blocks: the size is set and no
    // content is stored.
    EXPECT_EQ(info.st_blocks, 0);

    CountingProgress progress;
    EXPECT_TRUE(download("doc.bin", &progress));
    EXPECT_FALSE(FSUtils::isStub(local.c_str()));
    EXPECT_EQ(readFile(local), bytes);
    EXPECT_EQ(progress.ended, 1);
    EXPECT_GT(progress.transferred, 0);
    // The counter covers calls in progress, so it must be back at 0 once the download has
    // returned.
    EXPECT_EQ(onDemand(), 0);

    const long long lists = requestsOfType(kGetMetadata);
    EXPECT_TRUE(download("doc.bin"));
    EXPECT_EQ(requestsOfType(kGetMetadata), lists) << "a real file costs no transfer";
}

TEST_F(CloudSyncOnDemandTest, TwoCallersOfOneStubShareOneTransfer) {
    startWithStubs();
    const std::string bytes = randomBytes(250000, 2);
    const std::string local = stub("shared.bin", bytes);
    // The second stub exists before holding starts. Its download later supplies the second map
    // list request of the pair and so lets the first one go.
    stub("other.bin", randomBytes(1000, 3));
    holdMapListsInPairs();
    const long long listsBefore = requestsOfType(kGetMetadata);

    CountingProgress first, second;
    std::atomic<int> results{0};
    std::thread one([&] { results += download("shared.bin", &first) ? 1 : 0; });
    // The first caller's request must have reached the portal before the second caller starts;
    // only then is a transfer certain to be under way for the second one to join.
    ASSERT_TRUE(pumpUntil([&] { return requestsOfType(kGetMetadata) == listsBefore + 1; }, 60000));
    std::thread two([&] { results += download("shared.bin", &second) ? 1 : 0; });
    // A count of 2 shows that the second caller is inside the engine. If the held request were
    // released sooner, that caller could find a real file and pass without having waited.
    ASSERT_TRUE(pumpUntil([&] { return onDemand() == 2; }, 60000)) << "the second caller waits";
    // Another file's map list releases the held one.
    EXPECT_TRUE(download("other.bin"));
    one.join();
    two.join();

    EXPECT_EQ(results, 2);
    EXPECT_EQ(readFile(local), bytes);
    // One request for shared.bin and one for other.bin make 2; a transfer of its own for the
    // second caller would have added another.
    EXPECT_EQ(requestsOfType(kGetMetadata), listsBefore + 2) << "one map list per file";
    EXPECT_EQ(first.ended, 1);
    EXPECT_EQ(second.ended, 1);
    EXPECT_EQ(onDemand(), 0);
}

TEST_F(CloudSyncOnDemandTest, ACallerJoinsTheQueuesDownloadOfTheStub) {
    startWithStubs();
    const std::string bytes = randomBytes(200000, 4);
    const std::string local = stub("queued.bin", bytes);
    stub("release.bin", randomBytes(1000, 5));
    holdMapListsInPairs();
    const long long listsBefore = requestsOfType(kGetMetadata);
    std::unique_ptr<SyncCacheReader> reader =
        SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
    CloudFile record;
    ASSERT_TRUE(reader->getLocalFile(kFolder, "", "queued.bin", record));
    // Starts the transfer through the queue instead of downloadFile, so the later caller meets a
    // download that no other caller began.
    task()->insertFileToDownloadQueue(kFolder, engine().getSyncCacheDownloadFiles()->getWriter(), reader.get(),
                                      &record, nullptr, true);
    ASSERT_TRUE(pumpUntil([&] { return requestsOfType(kGetMetadata) == listsBefore + 1; }, 60000))
        << "the queue's download asked for the map list";

    std::atomic<bool> result{false};
    std::thread caller([&] { result = download("queued.bin"); });
    // The queue's own download is not counted as on demand, so a count of 1 means that the caller
    // has arrived and the held map list may be released.
    ASSERT_TRUE(pumpUntil([&] { return onDemand() == 1; }, 60000));
    EXPECT_TRUE(download("release.bin"));
    caller.join();

    EXPECT_TRUE(result);
    EXPECT_EQ(readFile(local), bytes);
    EXPECT_EQ(requestsOfType(kGetMetadata), listsBefore + 2) << "no second transfer of the queued file";
    // The queue drops its row on its own time after the transfer, hence a wait and not a single
    // look.
    EXPECT_TRUE(pumpUntil([&] { return !reader->getFileFromDownloadQueue(record.mGuid); }, 60000));
}

TEST_F(CloudSyncOnDemandTest, AStubBeingRewrittenIsRefused) {
    startWithStubs();
    const std::string local = stub("rewritten.bin", randomBytes(1000, 6));
    std::unique_ptr<SyncCacheReader> reader =
        SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
    CloudFile newer;
    ASSERT_TRUE(reader->getLocalFile(kFolder, "", "rewritten.bin", newer));
    // A version one higher than the recorded one stands for a change that has arrived but is not
    // yet written to the stub.
    newer.mGvsn.version += 1;
    const long long lists = requestsOfType(kGetMetadata);
    // From here until finishHandleStub the task regards this file's stub as being rewritten, and a
    // download of it in between is refused. Start and finish belong together.
    task()->startHandleStubThrowIfDownloading(&newer);
    TraceCapture trace;
    EXPECT_FALSE(download("rewritten.bin"));
    task()->finishHandleStub();
    EXPECT_NE(trace.captured().find("Failing on demand download: updating stub for " + local), std::string::npos);
    EXPECT_TRUE(FSUtils::isStub(local.c_str()));
    EXPECT_EQ(requestsOfType(kGetMetadata), lists);
    EXPECT_EQ(onDemand(), 0);
}

TEST_F(CloudSyncOnDemandTest, AFailedDownloadKeepsTheStubAndDropsItsQueueRow) {
    startWithStubs();
    const std::string local = stub("broken.bin", randomBytes(5000, 7));
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", kGetMetadata}, {"error", 1010}, {"text", "no"}});
    std::unique_ptr<SyncCacheReader> reader =
        SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
    CloudFile record;
    ASSERT_TRUE(reader->getLocalFile(kFolder, "", "broken.bin", record));
    SyncCacheWriter* writer = engine().getSyncCacheDownloadFiles()->getWriter();
    // The row is written straight into the queue table, so that the failing on-demand download has
    // a queue entry to clear away.
    ASSERT_TRUE(writer->insertFileToDownloadQueue(kFolder, record.mGuid, record.mGvsn, FileGuid("", 0), record.mName,
                                                  record.mAttributes, record.mModifiedDate, false));

    EXPECT_FALSE(download("broken.bin"));
    EXPECT_TRUE(FSUtils::isStub(local.c_str()));
    // No wait here: the row must already be gone when downloadFile returns false.
    EXPECT_EQ(reader->getFileFromDownloadQueue(record.mGuid), nullptr);
    EXPECT_EQ(onDemand(), 0);
}

}  // namespace

namespace {

// A stop that closes the cache while the caller reads the portal's
// knowledge answers false and gives the counter back.
TEST_F(CloudSyncOnDemandTest, ACacheClosedUnderTheCallerAnswersFalse) {
    startWithStubs();
    const std::string local = stub("closing.bin", randomBytes(5000, 9));
    engine().getSyncCacheInfo()->setShouldClose(true);
    EXPECT_FALSE(download("closing.bin"));
    // The flag is taken back before the fixture ends, so that the shutdown finds the cache in its
    // usual state.
    engine().getSyncCacheInfo()->setShouldClose(false);
    EXPECT_EQ(onDemand(), 0);
    EXPECT_TRUE(FSUtils::isStub(local.c_str()));
}

TEST_F(CloudSyncOnDemandTest, AStopEndsAWaitingCallersDownloadBeforeRemovingTheTask) {
    startWithStubs();
    const std::string local = stub("waiting.bin", randomBytes(5000, 8));
    holdMapListsInPairs();
    std::atomic<bool> returned{false};
    // Starts as true, so the final check passes only if the caller really stored false. A plain
    // bool is enough because it is read after join.
    bool result = true;
    std::thread caller([&] {
        result = download("waiting.bin");
        returned = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return onDemand() == 1; }, 60000));
    // The caller holds the engine's entry while its map list is held.
    engine().termSync("test stop", true);
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(result);
    EXPECT_TRUE(FSUtils::isStub(local.c_str()));
    EXPECT_EQ(task(), nullptr);
}

}  // namespace
