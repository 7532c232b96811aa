// The hand-offs between the download side's threads: the queue of finished
// downloads, the one-value future, and the on-demand downloads' status with
// its two commands.
#include "db/DB.h"
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"
#include "libcloudBackup/syncTransfer/OnDemandDownloadsStatus.h"
#include "libcloudBackup/syncTransfer/WaitForDownloadCompletion.h"
#include "tests/libagent/TaskSchemaSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A finished download that says when it is deleted.
class CountedTask : public DownloadFileTask_IF {
public:
    explicit CountedTask(std::atomic<int>* deleted) : mDeleted(deleted) {}
    ~CountedTask() override { ++*mDeleted; }
    FolderData_IF* getFolderData() override { return nullptr; }
    CloudFile* getCloudFile() override { return nullptr; }
    CloudFile* getLocalFile() override { return nullptr; }
    bool isShouldUpdateKnowledge() override { return false; }
    FileSyncStatistics& getStatistics() override { throw std::logic_error("not used"); }
    tDateTime getStartTime() override { return tDateTime(); }
    SyncProgCallback* getSyncProgCallback() override { return nullptr; }
    bool isConflictDropped() override { return false; }
    std::string getConflictDetails() override { return std::string(); }
    DownloadTaskException* getException() override { return nullptr; }
    int getResult() override { return 0; }
    void reInit() override {}

private:
    std::atomic<int>* mDeleted;
};

TEST(DownloadRequestsQueueTest, PopWaitsForAPushAndFirstInIsFirstOut) {
    DownloadRequestsQueue queue;
    std::atomic<int> deleted{0};
    DownloadRequest* popped = nullptr;
    boost::thread consumer([&] { popped = queue.pop(); });
    auto* first = new DownloadRequest(new CountedTask(&deleted));
    queue.push(first);
    consumer.join();
    EXPECT_EQ(popped, first);
    auto* second = new DownloadRequest(new CountedTask(&deleted));
    auto* third = new DownloadRequest(new CountedTask(&deleted));
    queue.push(second);
    queue.push(third);
    EXPECT_EQ(queue.pop(), second);
    EXPECT_EQ(queue.pop(), third);
    for (DownloadRequest* r : {first, second, third}) delete r;
    EXPECT_EQ(deleted, 3) << "a request deletes its task";
}

TEST(DownloadRequestsQueueTest, TermEndsAWaitingPopAndLaterPopsDoNotWait) {
    DownloadRequestsQueue queue;
    std::atomic<bool> started{false};
    DownloadRequest* popped = reinterpret_cast<DownloadRequest*>(1);
    boost::thread consumer([&] {
        started = true;
        popped = queue.pop();
    });
    while (!started) std::this_thread::yield();
    queue.term(&consumer);
    consumer.join();
    EXPECT_EQ(popped, nullptr);
    EXPECT_TRUE(queue.isTerminating());
    EXPECT_EQ(queue.pop(), nullptr) << "after term an empty queue answers at once";
    std::atomic<int> deleted{0};
    auto* kept = new DownloadRequest(new CountedTask(&deleted));
    queue.push(kept);
    EXPECT_EQ(queue.pop(), kept) << "what is queued is still handed out";
    delete kept;
}

TEST(DownloadRequestsQueueTest, ResetDeletesTheQueuedRequestsWithTheirTasks) {
    DownloadRequestsQueue queue;
    std::atomic<int> deleted{0};
    queue.term(nullptr);
    queue.push(new DownloadRequest(new CountedTask(&deleted)));
    queue.push(new DownloadRequest(new CountedTask(&deleted)));
    queue.reset();
    EXPECT_EQ(deleted, 2);
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.isTerminating());
}

TEST(WaitForDownloadCompletionTest, AResultGivenBeforeTheWaitIsReturnedAtOnce) {
    WaitForDownloadCompletion completion;
    completion.downloadCompleted(true);
    EXPECT_TRUE(completion.waitForResult());
}

class OnDemandDownloadsStatusTest : public ::testing::Test {
protected:
    DataSet progress() { return status->execute("CloudSyncSettings", "getCurrDownloadingProgress", "", nullptr, nullptr); }
    long long field(const DataSet& answer, const char* name) {
        return answer.getAttributeNoThrow(name).intValue(-1LL);
    }
    tasktest::TempDatabase database;
    std::unique_ptr<OnDemandDownloadsStatus> status = std::make_unique<OnDemandDownloadsStatus>(database.db);
};

TEST_F(OnDemandDownloadsStatusTest, ProgressCountsFilesAndWholeMebibytes) {
    constexpr long long MiB = 1024 * 1024;
    status->addFileToDownloadsStatus("a.bin", 3 * MiB);
    DataSet one = progress();
    EXPECT_EQ(field(one, "numberFilesInDownload"), 1);
    EXPECT_EQ(std::string(one.getAttributeNoThrow("downloadFileName").value("")), "a.bin");
    status->addFileToDownloadsStatus("b.bin", 2 * MiB);
    status->addFileToDownloadsStatus("b.bin", 9 * MiB);
    EXPECT_EQ(status->updateTransferred("", 0, 0, MiB + MiB / 2), 0);
    DataSet two = progress();
    EXPECT_EQ(field(two, "numberFilesInDownload"), 2);
    EXPECT_EQ(field(two, "downloadedSize"), 1);
    EXPECT_EQ(field(two, "totalDownloadSize"), 5) << "a name counted twice keeps its first size";
    EXPECT_EQ(std::string(two.getAttributeNoThrow("downloadFileName").value("<none>")), "<none>");
    status->delFileToDownloadsStatus("never-added");
    EXPECT_EQ(field(progress(), "numberFilesInDownload"), 2);
}

TEST_F(OnDemandDownloadsStatusTest, CancelStopsEveryDownloadUntilTheLastOneLeaves) {
    status->addFileToDownloadsStatus("a", 10);
    status->addFileToDownloadsStatus("b", 10);
    status->execute("CloudSyncSettings", "cancelCurrDownloading", "", nullptr, nullptr);
    EXPECT_EQ(status->updateTransferred("", 0, 0, 1), 1);
    status->delFileToDownloadsStatus("a");
    EXPECT_EQ(status->updateTransferred("", 0, 0, 1), 1);
    status->delFileToDownloadsStatus("b");
    status->addFileToDownloadsStatus("c", 10);
    EXPECT_EQ(status->updateTransferred("", 0, 0, 1), 0) << "the next download starts with the flag cleared";
    EXPECT_EQ(field(progress(), "downloadedSize"), 0);
}

TEST_F(OnDemandDownloadsStatusTest, CancellingNeedsAFullSessionWhileProgressIsForEveryone) {
    const struct {
        const char* command;
        eCmdPermType perm;
    } cases[] = {{"getCurrDownloadingProgress", CMD_PERM_PUBLIC}, {"cancelCurrDownloading", CMD_PERM_CHANGE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        eCmdPermType perm = CMD_PERM_READ;
        CommandListener* listener = nullptr;
        std::string className;
        database.db->getExecParams("/config/cloudsync", c.command, nullptr, perm, listener, className);
        EXPECT_EQ(listener, status.get());
        EXPECT_EQ(perm, c.perm);
    }
    status.reset();
    CommandListener* listener = nullptr;
    eCmdPermType perm = CMD_PERM_READ;
    std::string className;
    try {
        database.db->getExecParams("/config/cloudsync", "cancelCurrDownloading", nullptr, perm, listener, className);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(listener, nullptr) << "the destructor unregisters";
}

}  // namespace
