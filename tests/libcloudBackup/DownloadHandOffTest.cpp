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
#include <functional>
#include <memory>
#include <vector>
#include <thread>

namespace {

// A finished download that says when it is deleted.
class CountedTask : public DownloadFileTask_IF {
public:
    explicit CountedTask(std::atomic<int>* deleted) : mDeleted(deleted) {}
    // The count is kept outside the object, since the test looks at it after the task is gone. It
    // is atomic because a task may be deleted on another thread.
    ~CountedTask() override { ++*mDeleted; }
    FolderData_IF* getFolderData() override { return nullptr; }
    CloudFile* getCloudFile() override { return nullptr; }
    CloudFile* getLocalFile() override { return nullptr; }
    bool isShouldUpdateKnowledge() override { return false; }
    // A reference has no null to return, so this one throws where the others give an empty answer.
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

// Lets a test compare which requests came out and in what order. The batch still owns them, so the
// pointers are good for comparing, not for use once the batch is gone.
std::vector<DownloadRequest*> raw(const std::vector<std::unique_ptr<DownloadRequest>>& batch) {
    std::vector<DownloadRequest*> pointers;
    for (const std::unique_ptr<DownloadRequest>& request : batch) pointers.push_back(request.get());
    return pointers;
}

TEST(DownloadRequestsQueueTest, PopWaitsForAPushAndFirstInIsFirstOut) {
    DownloadRequestsQueue queue;
    std::atomic<int> deleted{0};
    std::vector<std::unique_ptr<DownloadRequest>> popped;
    // The thread may reach popBatch before or after the push below. Both orders have to end with
    // the one request.
    boost::thread consumer([&] { popped = queue.popBatch(); });
    auto* first = new DownloadRequest(new CountedTask(&deleted));
    queue.push(first);
    consumer.join();
    EXPECT_EQ(raw(popped), std::vector<DownloadRequest*>{first});
    auto* second = new DownloadRequest(new CountedTask(&deleted));
    auto* third = new DownloadRequest(new CountedTask(&deleted));
    queue.push(second);
    queue.push(third);
    // The batch is a temporary, so the request and its task are deleted at the end of this
    // statement. The same goes for the third one below.
    EXPECT_EQ(raw(queue.popBatch(1)), std::vector<DownloadRequest*>{second}) << "no more than asked for";
    EXPECT_EQ(raw(queue.popBatch()), std::vector<DownloadRequest*>{third});
    popped.clear();
    // One task went with popped.clear() and two with the temporary batches above, which makes 3.
    EXPECT_EQ(deleted, 3) << "a request deletes its task";
}

TEST(DownloadRequestsQueueTest, TermEndsAWaitingPopAndLaterPopsDoNotWait) {
    DownloadRequestsQueue queue;
    std::atomic<bool> started{false};
    std::vector<std::unique_ptr<DownloadRequest>> popped;
    // A null entry put in beforehand: the vector is empty at the end only if popBatch returned and
    // its empty batch was assigned.
    popped.emplace_back();
    boost::thread consumer([&] {
        started = true;
        popped = queue.popBatch();
    });
    while (!started) std::this_thread::yield();
    queue.term(&consumer);
    consumer.join();
    EXPECT_TRUE(popped.empty());
    EXPECT_TRUE(queue.isTerminating());
    EXPECT_TRUE(queue.popBatch().empty()) << "after term an empty queue answers at once";
    std::atomic<int> deleted{0};
    auto* kept = new DownloadRequest(new CountedTask(&deleted));
    // Holding would normally keep one small request back. After term it does not, so the request
    // pushed next comes out at once.
    queue.hold(true);
    queue.push(kept);
    EXPECT_EQ(raw(queue.popBatch()), std::vector<DownloadRequest*>{kept}) << "what is queued is still handed out";
}

// While downloads are still being started a batch waits to fill; each of
// these makes it due, and nothing else does.
TEST(DownloadRequestsQueueTest, AHeldBatchIsDueOnlyWhenFullBigWantedFlushedReleasedOrEnded) {
    // The entries sit on both sides of each limit: one request fewer than a full batch against a
    // full one, and two results of half the byte limit less one each against two full halves. The
    // last ones push a small result that is not due by itself and then do one thing that makes it
    // so.
    struct Case {
        const char* name;
        size_t requests;
        long long bytesEach;
        bool wanted;
        // Runs after the pushes, since a flush acts on what is already queued.
        std::function<void(DownloadRequestsQueue&)> then;
        bool due;
    };
    const auto nothing = [](DownloadRequestsQueue&) {};
    const long long small = 1000;
    const Case cases[] = {
        {"one small result", 1, small, false, nothing, false},
        {"a batch less one", DownloadRequestsQueue::kRequestsPerBatch - 1, small, false, nothing, false},
        {"a full batch", DownloadRequestsQueue::kRequestsPerBatch, small, false, nothing, true},
        {"bytes just short", 2, DownloadRequestsQueue::kBytesPerBatch / 2 - 1, false, nothing, false},
        {"bytes reached", 2, DownloadRequestsQueue::kBytesPerBatch / 2, false, nothing, true},
        {"someone waits for it", 1, small, true, nothing, true},
        {"a caller joined later", 1, small, false, [](DownloadRequestsQueue& q) { q.flush(); }, true},
        {"no more downloads started", 1, small, false, [](DownloadRequestsQueue& q) { q.hold(false); }, true},
        {"term", 1, small, false, [](DownloadRequestsQueue& q) { q.term(nullptr); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRequestsQueue queue;
        std::atomic<int> deleted{0};
        queue.hold(true);
        for (size_t i = 0; i < c.requests; ++i)
            queue.push(new DownloadRequest(new CountedTask(&deleted)), c.bytesEach, c.wanted);
        c.then(queue);
        // Asks without taking anything, so an entry that is not due cannot leave the test waiting
        // in a pop.
        EXPECT_EQ(queue.isBatchDue(), c.due);
    }
}

TEST(DownloadRequestsQueueTest, AFlushBeforeAnyResultLeavesTheNextOneHeld) {
    DownloadRequestsQueue queue;
    std::atomic<int> deleted{0};
    queue.hold(true);
    // The queue is empty here, so there is nothing to flush, and the call must not be remembered
    // for the result pushed next.
    queue.flush();
    queue.push(new DownloadRequest(new CountedTask(&deleted)));
    EXPECT_FALSE(queue.isBatchDue());
}

TEST(DownloadRequestsQueueTest, AHeldBatchIsHandedOutOnceAndWholeWhenReleased) {
    DownloadRequestsQueue queue;
    std::atomic<int> deleted{0};
    queue.hold(true);
    std::vector<DownloadRequest*> pushed;
    for (int i = 0; i < 3; ++i) {
        pushed.push_back(new DownloadRequest(new CountedTask(&deleted)));
        queue.push(pushed.back());
    }
    std::vector<std::unique_ptr<DownloadRequest>> popped;
    boost::thread consumer([&] { popped = queue.popBatch(); });
    // The release may come before or after the consumer starts to wait. Either way the three
    // requests come out in one batch, in the order they were pushed.
    queue.hold(false);
    consumer.join();
    EXPECT_EQ(raw(popped), pushed);
    EXPECT_TRUE(queue.empty());
}

TEST(DownloadRequestsQueueTest, ResetDeletesTheQueuedRequestsWithTheirTasks) {
    DownloadRequestsQueue queue;
    std::atomic<int> deleted{0};
    // Ends the queue first, so that the last check shows that reset also makes it usable again.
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
    // The result comes before anyone waits, and on the same thread. It has to be stored: a mere
    // wake-up would be lost and the next call would never return.
    completion.downloadCompleted(true);
    EXPECT_TRUE(completion.waitForResult());
}

class OnDemandDownloadsStatusTest : public ::testing::Test {
protected:
    DataSet progress() { return status->execute("CloudSyncSettings", "getCurrDownloadingProgress", "", nullptr, nullptr); }
    long long field(const DataSet& answer, const char* name) {
        // A missing attribute reads as -1, so it cannot pass for a count or size of 0.
        return answer.getAttributeNoThrow(name).intValue(-1LL);
    }
    // Declared before status and therefore destroyed after it, because the destructor of status
    // unregisters its commands from this database.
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
    // The second size for b.bin is ignored: the total stays 3 + 2 = 5, not 3 + 9 = 12 or 14.
    status->addFileToDownloadsStatus("b.bin", 9 * MiB);
    // One and a half mebibytes are reported as 1, since the fraction is cut off. The 0 returned
    // means carry on.
    EXPECT_EQ(status->updateTransferred("", 0, 0, MiB + MiB / 2), 0);
    DataSet two = progress();
    EXPECT_EQ(field(two, "numberFilesInDownload"), 2);
    EXPECT_EQ(field(two, "downloadedSize"), 1);
    EXPECT_EQ(field(two, "totalDownloadSize"), 5) << "a name counted twice keeps its first size";
    // The name is given only while a single file is loading. The default coming back shows that
    // the attribute is absent, not just empty.
    EXPECT_EQ(std::string(two.getAttributeNoThrow("downloadFileName").value("<none>")), "<none>");
    // Removing a name that was never added must leave the count as it is.
    status->delFileToDownloadsStatus("never-added");
    EXPECT_EQ(field(progress(), "numberFilesInDownload"), 2);
}

TEST_F(OnDemandDownloadsStatusTest, CancelStopsEveryDownloadUntilTheLastOneLeaves) {
    status->addFileToDownloadsStatus("a", 10);
    status->addFileToDownloadsStatus("b", 10);
    status->execute("CloudSyncSettings", "cancelCurrDownloading", "", nullptr, nullptr);
    // A return of 1 tells the caller to stop. It stays so after "a" has left, because "b" is still
    // loading and has to be stopped too.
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
        // Neither entry expects this starting value, so a lookup that left it alone would fail the
        // check.
        eCmdPermType perm = CMD_PERM_READ;
        CommandListener* listener = nullptr;
        std::string className;
        database.db->getExecParams("/config/cloudsync", c.command, nullptr, perm, listener, className);
        EXPECT_EQ(listener, status.get());
        EXPECT_EQ(perm, c.perm);
    }
    // Runs the destructor now, while the database is still there to be asked.
    status.reset();
    CommandListener* listener = nullptr;
    eCmdPermType perm = CMD_PERM_READ;
    std::string className;
    // The lookup of a command without a listener may throw or simply return. Both are accepted;
    // what counts is that no pointer to the deleted object comes back.
    try {
        database.db->getExecParams("/config/cloudsync", "cancelCurrDownloading", nullptr, perm, listener, className);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(listener, nullptr) << "the destructor unregisters";
}

}  // namespace
