// File download tasks and the download manager against the test portal.
#include "common/LocalFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileConflictHandler.h"
#include "fileSync/FileSync.h"
#include "fileSync/FolderData_IF.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"
#include "libcloudBackup/syncTransfer/DownloadManager.h"
#include "tests/fileSync/PortalDocsFiles.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace synccachetest;

// The portal's files, the CloudFolder and the cache rows are all given this id, so they describe
// the same folder; the three have to agree.
constexpr int kFolderId = 9;
// putDocsFile stores the files with this key and mFolder is initialised with the same bytes, so a
// change here reaches both sides at once.
const std::string kKey(32, '\x3c');

// Uses lstat, so a symbolic link counts as existing even when its target does not. A failing
// lstat, for whatever reason, reads as absent.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Counts taskFinished calls; owned by the task it is given to.
class CountingCallback : public DownloadTaskCallback {
public:
    // Kept apart from the callback because each callback goes away with its task, while the count
    // has to outlive them all and be shared between them.
    struct Count {
        void add() {
            std::lock_guard<std::mutex> lock(mutex);
            ++value;
            changed.notify_all();
        }
        int get() {
            std::lock_guard<std::mutex> lock(mutex);
            return value;
        }
        // False when the bound passed first.
        bool waitFor(int wanted) {
            // The predicate is tested under the mutex that add holds, so a callback between the
            // test and the sleep is not lost. The value never falls, so a test with several phases
            // waits for running totals, such as 12 and then 13.
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(120), [&] { return value >= wanted; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        int value = 0;
    };
    explicit CountingCallback(Count& count) : mCount(count) {}
    void taskFinished() override { mCount.add(); }

private:
    Count& mCount;
};

// Claims each conflict as handled and gives back the portal's file as the local one, which tells
// the task that both sides hold the same content.
class IdenticalContentHandler : public FileConflictHandler {
public:
    int handleConflicts(const ConflictCheck& check, SyncKnowledge_IF*, ConflictVerdict& verdict) override {
        verdict.handleIt = true;
        verdict.conflictText = "f (conflict)";
        // Dereferenced without a check, so a caller must have set portalFile.
        verdict.localFile = *check.portalFile;
        return 0;
    }
    void createConflictedFile(CloudFile&, FolderData_IF*, const std::string&, SyncKnowledge_IF*) override {}
    bool deleteConflictedFile(CloudFile&, FolderData_IF*, long long, SyncKnowledge_IF*, bool) override { return true; }
    bool isFileSystemMoreUpdated(const std::string&, FSUtils::FileInfo&, CloudFile*) override { return false; }
};

// Adds nothing to the interface; it only gives the sync tasks an object to point at.
struct SyncedFolder : FolderData_IF {};

class DownloadManagerTest : public SyncCacheReaderTest {
protected:
    // The base class goes first because staging is built from its info and writer. mSync keeps to
    // the same pattern: it is given the address of the client inside mLink, so the link has to
    // exist before it.
    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        staging = SyncCacheDownloadFiles::createSyncCacheDownloadFiles(&info, false, writer.get());
        mLink = std::make_unique<PortalLink>(mPort, mPortal.caFile(), "5.0.0");
        mSync = std::make_unique<FileSync>(&mLink->client(), mLink->factory(), 0, nullptr, false);
        mFolder.init(kFolderId, false, false, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
        for (const char* name : {"a", "b", "c"}) putFile(name, std::string("content of ") + name);
    }
    // Undoes SetUp backwards: wait for the FileSync threads, drop mSync, and only then the link
    // whose client it was given. staging is released while the base class's writer still exists.
    void TearDown() override {
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
        staging.reset();
    }
    void putFile(const std::string& name, const std::string& content) {
        putDocsFile(mPortal, kFolderId, kKey, name, {{content}});
    }
    CloudFile stored(const std::string& name, long long size = 11) {
        // The guid's version is the character code of the first letter, so "a" gets 97. The rows
        // that tests put in the download queue use FileGuid("portal", 'a') to match it. Names with
        // the same first letter, such as f0 to f11, share a guid.
        CloudFile file = docsFile(name, size);
        file.mGuid.device = "portal";
        file.mGuid.version = name[0];
        return file;
    }
    // Builds a task that writes straight to the given name in the target directory, with no queue
    // entry or knowledge holder involved. The folder, file system and FileSync behind it are
    // fixture members, so they outlive a task held by a test body.
    std::unique_ptr<DownloadFileTask> restoreTask(const std::string& name) {
        CloudFile file = stored(name);
        const FileDownload download{&mFolder, name, &file, nullptr, &mTargetFs, &mTargetFs, "1", OVERWRITE_ALWAYS,
                                    true};
        return DownloadFileTask::buildRestoreDownloadTask(mSync.get(), download, nullptr);
    }
    // Builds a task for a path under Docs that also gets the conflict handler, the staging reader
    // and, where a test passes one, a knowledge holder. Tests add the matching folder row and
    // queue entry themselves before running it.
    std::unique_ptr<DownloadFileTask> syncTask(const std::string& name, PortalSyncKnowledgeData* knowledge,
                                               const std::string& conflictDetails = "") {
        CloudFile file = stored(name);
        const FileDownload download{&mFolder, "Docs/" + name, &file, nullptr, &mTargetFs, &mTargetFs, "0",
                                    OVERWRITE_ALWAYS, false};
        return DownloadFileTask::buildSyncDownloadTask(
            mSync.get(), download, nullptr,
            SyncedFolderDownload{&mFolderData, &mConflicts, staging->getReader(), knowledge, true}, conflictDetails);
    }
    // Answers Get Metadata only after the delay.
    void delayMetadata(double seconds) {
        mPortal.command({{"cmd", "transfer_script"}, {"msg_type", 135}, {"delay", seconds}});
    }
    // Reads how many requests of the "metadata" group are open right now. The group is the one
    // named in a transfer_watch command, so a test sends that command first.
    int outstandingMetadata() {
        return mPortal.command({{"cmd", "transfer_counts"}})["groups"]["metadata"]["now"].asInt();
    }
    // The ASSERT here ends only this helper, not the calling test. The message tells two cases
    // apart: "cancel download" for a task the manager refused, an empty one for a task cancelled
    // while it ran.
    static void expectCancelled(DownloadFileTask& task, const std::string& message) {
        EXPECT_EQ(1, task.getResult());
        ASSERT_NE(nullptr, task.getException());
        EXPECT_EQ(DownloadTaskException::CANCEL_EXCEPTION, task.getException()->getKind());
        EXPECT_EQ(message, task.getException()->getMessage());
    }

    std::unique_ptr<SyncCacheDownloadFiles> staging;
    TempDir mTarget;
    // Built from mTarget's path, so it must stay declared after mTarget.
    LocalFS mTargetFs{mTarget.path(), false};
    TestPortal mPortal;
    // The initialiser calls into mPortal, and members are built in declaration order, so this has
    // to stay below mPortal. SetUp then hands the port to PortalLink.
    int mPort = mPortal.listen(TestPortal::Cert::Good);
    std::unique_ptr<PortalLink> mLink;
    std::unique_ptr<FileSync> mSync;
    CloudFolder mFolder;
    IdenticalContentHandler mConflicts;
    SyncedFolder mFolderData;
    CountingCallback::Count finished;
};

TEST_F(DownloadManagerTest, TheLimitHoldsTheThirdDownloadUntilACallback) {
    // Keeps each running task busy for half a second, long enough for the downloads to overlap and
    // for the limit to show.
    delayMetadata(0.5);
    // Sent before the first download so that the group's highest count covers all three requests.
    mPortal.command({{"cmd", "transfer_watch"}, {"name", "metadata"}, {"msg_types", JsonValue::Array{135}}});
    DownloadManager manager(2);
    auto a = restoreTask("a");
    auto b = restoreTask("b");
    auto c = restoreTask("c");
    manager.download(a.get(), new CountingCallback(finished));
    manager.download(b.get(), new CountingCallback(finished));
    manager.download(c.get(), new CountingCallback(finished));
    // With both places taken, the third call can return only after one task has ended, so at least
    // one callback is counted by now.
    EXPECT_LE(1, finished.get()) << "the third download returned before any task ended";
    ASSERT_TRUE(finished.waitFor(3));
    // Joins the workers before the results are read, so no thread is still writing to the tasks.
    manager.term();
    for (auto* task : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(0, task->getResult()) << task->getFileName();
        EXPECT_EQ(nullptr, task->getException());
    }
    EXPECT_EQ("content of c", mTarget.readFile("c"));
    // The most metadata requests open at one time: two workers can never have more than two.
    EXPECT_GE(2, mPortal.command({{"cmd", "transfer_counts"}})["groups"]["metadata"]["max"].asInt());
}

// Tasks beyond the limit wait in hand without holding up the caller while
// they fit in the bytes given; once they are full, the caller is let go
// only after the tasks in hand are down to half of them, not after each one.
TEST_F(DownloadManagerTest, WaitingPlacesLetTheCallerGoOnlyOnceTheyHaveEmptied) {
    delayMetadata(0.3);
    mPortal.command({{"cmd", "transfer_watch"}, {"name", "metadata"}, {"msg_types", JsonValue::Array{135}}});
    putFile("d", "content of d");
    std::vector<std::unique_ptr<DownloadFileTask>> tasks;
    for (const char* name : {"a", "b", "c", "d"}) tasks.push_back(restoreTask(name));
    // Room for three such tasks: one running, two waiting.
    DownloadManager manager(1, 3 * tasks.front()->heldBytes());
    for (auto& task : tasks) manager.download(task.get(), new CountingCallback(finished));
    // The call for "d" finds three tasks in hand, 3h bytes where h is one task. After one callback
    // 2h are left, still above the half mark of 1.5h; after the second, h is left and the call
    // returns. Hence at least two callbacks.
    EXPECT_LE(2, finished.get()) << "the caller was let go before the waiting places had emptied";
    ASSERT_TRUE(finished.waitFor(4));
    manager.term();
    for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(std::string("content of ") + name, mTarget.readFile(name));
    // The waiting tasks must not have started: with a limit of one, no two metadata requests
    // overlap.
    EXPECT_GE(1, mPortal.command({{"cmd", "transfer_counts"}})["groups"]["metadata"]["max"].asInt());
}

// Records the thread each task was called back on, by a number each new
// thread draws once: the system reuses the ids of threads that ended.
class ThreadRecordingCallback : public DownloadTaskCallback {
public:
    ThreadRecordingCallback(std::set<int>& threads, std::mutex& mutex, CountingCallback::Count& count)
        : mThreads(threads), mMutex(mutex), mCount(count) {}
    void taskFinished() override {
        static std::atomic<int> drawn{0};
        // Initialised the first time a thread comes through here and kept for that thread's life,
        // across all callback objects. Later tasks on the same worker therefore insert the same
        // number again and the set does not grow.
        thread_local const int thread = ++drawn;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mThreads.insert(thread);
        }
        // Comes after the insert, so a test that has seen the full count knows that every thread
        // number is already in the set.
        mCount.add();
    }

private:
    std::set<int>& mThreads;
    std::mutex& mMutex;
    CountingCallback::Count& mCount;
};

TEST_F(DownloadManagerTest, ManyFilesShareTheLimitsWorkersAndTermCanBeFollowedByReset) {
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back("f" + std::to_string(i));
        putFile(names.back(), "content of " + names.back());
    }
    // The limit is far below the twelve files, so the two workers have to be used again and again,
    // and the calls in the loop below block from time to time.
    DownloadManager manager(2);
    std::set<int> threads;
    std::mutex mutex;
    std::vector<std::unique_ptr<DownloadFileTask>> tasks;
    for (const std::string& name : names) {
        tasks.push_back(restoreTask(name));
        manager.download(tasks.back().get(), new ThreadRecordingCallback(threads, mutex, finished));
    }
    ASSERT_TRUE(finished.waitFor(12));
    manager.term();
    for (const std::string& name : names) EXPECT_EQ("content of " + name, mTarget.readFile(name));
    // Read without the mutex, which is fine only because term has joined the workers.
    EXPECT_LE(threads.size(), 2u) << "a thread per file instead of the limit's workers";

    // After term a manager refuses new downloads, so without this call the next task would be
    // cancelled instead of run.
    manager.reset();
    auto again = restoreTask("a");
    manager.download(again.get(), new CountingCallback(finished));
    // Twelve callbacks from the first round plus this one, since the count is never set back.
    ASSERT_TRUE(finished.waitFor(13));
    manager.term();
    EXPECT_EQ(0, again->getResult());
}

TEST_F(DownloadManagerTest, AStoppedManagerCancelsAtOnceUntilReset) {
    DownloadManager manager(2);
    auto refused = restoreTask("a");
    manager.shouldStop();
    manager.download(refused.get(), new CountingCallback(finished));
    // Checked without waiting: a refused task is called back before download returns.
    EXPECT_EQ(1, finished.get());
    expectCancelled(*refused, "cancel download");
    EXPECT_FALSE(exists(mTarget / "a"));

    manager.reset();
    auto run = restoreTask("b");
    manager.download(run.get(), new CountingCallback(finished));
    // Two because the refused task was counted as well.
    ASSERT_TRUE(finished.waitFor(2));
    manager.term();
    EXPECT_EQ(0, run->getResult());
    EXPECT_EQ("content of b", mTarget.readFile("b"));
}

TEST_F(DownloadManagerTest, TermCancelsTheRunningTasksAndJoinsThem) {
    DownloadManager idle(2);
    // term has to work on a manager that was never given a task. There is no reset afterwards, so
    // the next download is refused.
    idle.term();
    auto late = restoreTask("c");
    idle.download(late.get(), new CountingCallback(finished));
    expectCancelled(*late, "cancel download");

    // Three seconds keep both tasks inside their metadata request until term arrives, so they are
    // cancelled while running and not after they finished.
    delayMetadata(3);
    mPortal.command({{"cmd", "transfer_watch"}, {"name", "metadata"}, {"msg_types", JsonValue::Array{135}}});
    DownloadManager manager(2);
    auto a = restoreTask("a");
    auto b = restoreTask("b");
    manager.download(a.get(), new CountingCallback(finished));
    manager.download(b.get(), new CountingCallback(finished));
    // Waits until both workers are really in their request; calling term earlier could catch a
    // task that had not started. The exact check that follows also rules out a third request.
    ASSERT_TRUE(agenttest::eventually([&] { return outstandingMetadata() >= 2; }));
    ASSERT_EQ(2, outstandingMetadata());
    manager.term();
    // One callback from the task refused by the idle manager and one from each of the two
    // cancelled here. There is no waiting, so term itself must have seen the callbacks through.
    EXPECT_EQ(3, finished.get()) << "both called back before term returned";
    expectCancelled(*a, "");
    expectCancelled(*b, "");
}

// The manager bounds the work in hand by what the tasks hold: the chunks
// read ahead for a small file count with their bytes.
TEST_F(DownloadManagerTest, ATaskHoldsTheChunksReadAheadForIt) {
    auto task = restoreTask("a");
    const size_t bare = task->heldBytes();
    EXPECT_LT(0u, bare);
    auto fetched = std::make_unique<FetchedMaps>();
    // Four chunks of 16 KiB make 65536 bytes, the 64 << 10 expected below. The check is a lower
    // bound, so the task may count some overhead on top.
    fetched->firstMapChunks.assign(4, std::string(16 << 10, 'x'));
    task->setFetchedMaps(std::move(fetched));
    EXPECT_LE(bare + (64u << 10), task->heldBytes());
}

TEST_F(DownloadManagerTest, CancellingAFinishedTaskChangesNothing) {
    auto task = restoreTask("a");
    // Run directly on the test's thread with no manager, so there is neither a worker nor a
    // callback.
    task->downloadFile();
    ASSERT_EQ(0, task->getResult());
    // A null thread means there is no worker to interrupt. The task already has its result, so a
    // late cancel must not turn it into a cancelled one.
    task->cancel(nullptr);
    EXPECT_EQ(0, task->getResult());
    EXPECT_EQ(nullptr, task->getException());
    EXPECT_EQ("", task->getConflictDetails());
}

// Runs one task three times without reInit, each time with another fault. Every run has to replace
// the exception kept from the run before it.
TEST_F(DownloadManagerTest, FailuresAreCapturedByKind) {
    auto failed = restoreTask("a");
    // A coded error reply from the portal: its code and text must come through unchanged, and
    // rethrow must give back an MsgException.
    mPortal.command({{"cmd", "cloudfs_error"}, {"msg_type", 135}, {"occurrence", 1}, {"code", 1007}, {"text", "full"}});
    failed->downloadFile();
    EXPECT_EQ(3, failed->getResult());
    ASSERT_NE(nullptr, failed->getException());
    EXPECT_EQ(DownloadTaskException::MSG_EXCEPTION, failed->getException()->getKind());
    EXPECT_EQ(1007, failed->getException()->getCode());
    EXPECT_EQ("full", failed->getException()->getMessage());
    EXPECT_THROW(failed->getException()->rethrow(), MsgException);

    const JsonValue store = mPortal.command({{"cmd", "cloudfs_store"}, {"folder", kFolderId}})["store"];
    // Damages every stored map, as the test does not know which one belongs to "a". The metadata
    // request succeeds this time, so the failure comes from checking the map.
    for (const auto& entry : store["maps"].asObject())
        mPortal.command({{"cmd", "cloudfs_tamper"}, {"folder", kFolderId}, {"kind", "map"}, {"map_name", entry.first}});
    failed->downloadFile();
    ASSERT_NE(nullptr, failed->getException());
    EXPECT_EQ(DownloadTaskException::GENERAL_EXCEPTION, failed->getException()->getKind());
    EXPECT_EQ("Map file data is incorrect", failed->getException()->getMessage());

    // The connection now breaks at the metadata request, before the damaged maps are read, so the
    // kind is an I/O error although the maps are still bad.
    mPortal.command({{"cmd", "transfer_script"}, {"msg_type", 135}, {"fault", "drop"}});
    failed->downloadFile();
    ASSERT_NE(nullptr, failed->getException());
    EXPECT_EQ(DownloadTaskException::IO_EXCEPTION, failed->getException()->getKind())
        << failed->getException()->getMessage();
    EXPECT_EQ(3, failed->getResult());
}

TEST_F(DownloadManagerTest, IdenticalContentDropsTheConflict) {
    mkdir((mTarget / "Docs").c_str(), 0700);
    // The same bytes as on the portal, placed where the sync task will write.
    mTarget.writeFile("Docs/a", "content of a");
    add(FileRow("", "Docs").folder(kFolderId).guid("docs", 1).attributes(kFolderAttr));
    // The first guid is the one stored("a") gives the file, and the last is that of the Docs row
    // added above, which ties the entry to that folder.
    writer->insertFileToDownloadQueue(kFolderId, FileGuid("portal", 'a'), FileGuid("portal", 1), FileGuid("docs", 1),
                                      "a", kFileAttr, 1, false);
    auto task = syncTask("a", nullptr, "local and cloud versions differ");
    task->downloadFile();
    EXPECT_EQ(0, task->getResult());
    EXPECT_TRUE(task->isConflictDropped());
    // The task started with conflict text of its own. Once the handler has shown the contents to
    // be identical, that text must be replaced by the marker for no conflict.
    EXPECT_EQ(DownloadFileTask::NO_CONFLICT_CREATED, task->getConflictDetails());
}

TEST_F(DownloadManagerTest, ASyncTaskFollowsItsQueueEntryToTheNewPlace) {
    mkdir((mTarget / "Docs").c_str(), 0700);
    mkdir((mTarget / "Papers").c_str(), 0700);
    add(FileRow("", "Docs").folder(kFolderId).guid("docs", 1).attributes(kFolderAttr));
    writer->insertFileToDownloadQueue(kFolderId, FileGuid("portal", 'b'), FileGuid("portal", 1), FileGuid("docs", 1),
                                      "b", kFileAttr, 1, false);
    auto task = syncTask("b", nullptr);
    // Runs after the task was built with the path Docs/b, so the task's own path is out of date.
    // The queue entry refers to the folder by guid, and the guid's row now says Papers, which is
    // where the file must land.
    exec("UPDATE files SET name = 'Papers' WHERE guid_device = 'docs';");
    DownloadManager manager(1);
    manager.download(task.get(), new CountingCallback(finished));
    ASSERT_TRUE(finished.waitFor(1));
    manager.term();
    EXPECT_EQ(0, task->getResult());
    EXPECT_EQ("content of b", mTarget.readFile("Papers/b"));
    EXPECT_FALSE(exists(mTarget / "Docs/b"));
}

TEST_F(DownloadManagerTest, ARunAfterReInitHasItsOwnKnowledgeHolder) {
    auto restore = restoreTask("a");
    restore->downloadFile();
    EXPECT_EQ(0, restore->getResult());
    restore->reInit();
    // Removes the first run's file, so the content check below can pass only if the second run
    // writes it again.
    unlink((mTarget / "a").c_str());
    restore->downloadFile();
    EXPECT_EQ(0, restore->getResult());
    EXPECT_EQ("content of a", mTarget.readFile("a"));

    mkdir((mTarget / "Docs").c_str(), 0700);
    add(FileRow("", "Docs").folder(kFolderId).guid("docs", 1).attributes(kFolderAttr));
    writer->insertFileToDownloadQueue(kFolderId, FileGuid("portal", 'c'), FileGuid("portal", 1), FileGuid("docs", 1),
                                      "c", kFileAttr, 1, false);
    PortalSyncKnowledgeData shared(kFolderId, reader.get());
    // The reference for the first run is taken by the test. Later reInit takes one itself, so the
    // test does not add a second.
    shared.increaseRefCount();
    auto sync = syncTask("c", &shared);
    DownloadManager manager(1);
    manager.download(sync.get(), new CountingCallback(finished));
    ASSERT_TRUE(finished.waitFor(1));
    // Checked right after the callback and before term, so the run must give its reference back
    // before it calls taskFinished.
    EXPECT_EQ(0, shared.getRefCount());
    sync->reInit();
    EXPECT_EQ(1, shared.getRefCount());
    // reInit also drops the old callback; the next download call supplies a new one.
    EXPECT_EQ(nullptr, sync->getCallback());
    manager.download(sync.get(), new CountingCallback(finished));
    ASSERT_TRUE(finished.waitFor(2));
    manager.term();
    EXPECT_EQ(0, sync->getResult());
    EXPECT_EQ(0, shared.getRefCount());
}

// Tasks the test holds: a running task ends only once the test has let that
// many tasks end, or when its worker is interrupted. The board counts what
// the manager did with them.
class TaskBoard {
public:
    // Lets n more running tasks end.
    void letEnd(int n) {
        boost::lock_guard<boost::mutex> lock(mMutex);
        // Permits to end add up and may be given before a task starts. After letEnd(3), the first
        // three tasks to reach hold pass without waiting.
        mEndsLeft += n;
        mChanged.notify_all();
    }
    // A task's run: waits for its turn to end; an interruption of the
    // worker ends the wait (a Boost interruption point).
    bool hold() {
        boost::unique_lock<boost::mutex> lock(mMutex);
        ++mStarted;
        // Counts the task as running and records the new peak in one step under the lock, so no
        // overlap is missed.
        mMostRunning = std::max(mMostRunning, ++mRunning);
        try {
            // With a permit already there, the predicate holds at once and the task ends normally
            // without sleeping.
            mChanged.wait(lock, [&] { return mEndsLeft > 0; });
        } catch (const boost::thread_interrupted&) {
            // The mutex is held again when the exception arrives, so the count is still protected.
            // Catching it here keeps the worker's thread alive, and no permit is used up.
            --mRunning;
            return false;
        }
        --mEndsLeft;
        --mRunning;
        return true;
    }
    void calledBack() {
        boost::lock_guard<boost::mutex> lock(mMutex);
        ++mCalledBack;
    }
    int started() { return read(mStarted); }
    int running() { return read(mRunning); }
    int mostRunning() { return read(mMostRunning); }
    int calledBackCount() { return read(mCalledBack); }

private:
    // Takes a reference so that the counter is loaded after the lock is taken; passed by value it
    // would be read before that.
    int read(const int& value) {
        boost::lock_guard<boost::mutex> lock(mMutex);
        return value;
    }
    boost::mutex mMutex;
    // Boost's condition variable and not the standard one, because only its wait can be ended by
    // boost::thread::interrupt.
    boost::condition_variable mChanged;
    int mEndsLeft = 0;
    int mStarted = 0;
    int mRunning = 0;
    int mMostRunning = 0;
    int mCalledBack = 0;
};

// Stands in for a real download: it does no transfer, runs for as long as the board holds it and
// reports a fixed size, so the manager's bound can be tested with exact numbers.
class HeldTask : public ManagedDownload {
public:
    // Atomic because workers and the feeder's thread write these while others may read. For one
    // task, ended, interrupted and cancelledUnrun should exclude each other.
    struct Outcome {
        std::atomic<int> runs{0};
        std::atomic<int> callbacks{0};
        std::atomic<bool> ended{false};
        std::atomic<bool> interrupted{false};
        std::atomic<bool> cancelledUnrun{false};
    };
    HeldTask(TaskBoard& board, size_t bytes) : mBoard(board), mBytes(bytes) {}
    // Takes ownership: a callback set earlier is deleted, and the last one goes with the task.
    void setCallback(DownloadTaskCallback* callback) override { mCallback.reset(callback); }
    DownloadTaskCallback* getCallback() override { return mCallback.get(); }
    std::string getFileName() const override { return "held"; }
    void downloadFile() override {
        ++outcome.runs;
        if (mBoard.hold())
            outcome.ended = true;
        else
            outcome.interrupted = true;
    }
    void cancel(boost::thread* thread) override {
        // A task that has ended normally ignores a cancel, so its outcome stays as it was.
        if (outcome.ended) return;
        // With a thread, the interrupt wakes the wait in hold, which then returns false, and
        // downloadFile records the interruption. Without one, the task never reached a worker, and
        // that is recorded here.
        if (thread)
            thread->interrupt();
        else
            outcome.cancelledUnrun = true;
    }
    size_t heldBytes() const override { return mBytes; }

    Outcome outcome;

private:
    TaskBoard& mBoard;
    const size_t mBytes;
    std::unique_ptr<DownloadTaskCallback> mCallback;
};

class BoardCallback : public DownloadTaskCallback {
public:
    BoardCallback(TaskBoard& board, HeldTask::Outcome& outcome) : mBoard(board), mOutcome(outcome) {}
    void taskFinished() override {
        // Raised before the board's count, so a test that has seen the board's total also sees
        // this task's callback.
        ++mOutcome.callbacks;
        mBoard.calledBack();
    }

private:
    TaskBoard& mBoard;
    HeldTask::Outcome& mOutcome;
};

// Hands tasks to a manager on a thread of its own, noting after each call
// how many tasks had been called back by then.
class Feeder {
public:
    Feeder(DownloadManager& manager, TaskBoard& board, std::vector<std::unique_ptr<HeldTask>>& tasks)
        : mThread([&] {
              // The kernel's thread id, needed to find the thread under /proc/self/task; the id of
              // std::thread would not do.
              mTid = static_cast<pid_t>(syscall(SYS_gettid));
              for (auto& task : tasks) {
                  // Raised before the call, so while the call for the task after the first n is
                  // open, the value is n + 1.
                  ++mCalling;
                  manager.download(task.get(), new BoardCallback(board, task->outcome));
                  std::lock_guard<std::mutex> lock(mMutex);
                  // Read after download has returned, so it may include callbacks that came just
                  // after the call was let go. It can be too high for that moment but never too
                  // low.
                  mCalledBackAfter.push_back(board.calledBackCount());
              }
              mDone = true;
          }) {}
    // Destroying a std::thread that is still joinable ends the process, so the join has to happen
    // on every way out of the test.
    ~Feeder() { join(); }
    void join() {
        if (mThread.joinable()) mThread.join();
    }
    // Whether the feeder has handed over every task, or sleeps in the
    // call for the task after the first n (a lock the manager's workers
    // hold only briefly would end that sleep at once).
    bool doneOrWaitingAfter(int n) {
        if (mDone) return true;
        // At n or below, the feeder is still busy with tasks that should fit, and a sleep there
        // would not be the wait looked for.
        if (mCalling <= n) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(mTid.load()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so the last one is searched for. The state letter follows after one space,
        // S meaning asleep. An unreadable file gives an empty text and so false.
        const size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
    }
    // Per call returned, in order: the tasks called back by then.
    std::vector<int> calledBackAfter() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalledBackAfter;
    }

private:
    std::atomic<pid_t> mTid{0};
    std::atomic<int> mCalling{0};
    std::atomic<bool> mDone{false};
    std::mutex mMutex;
    std::vector<int> mCalledBackAfter;
    // Declared last on purpose: the thread starts as soon as it is built and uses the members
    // above, which must exist by then.
    std::thread mThread;
};

// The tasks keep a reference to the board, so the board has to outlive the returned vector.
std::vector<std::unique_ptr<HeldTask>> heldTasks(TaskBoard& board, int count, size_t bytes) {
    std::vector<std::unique_ptr<HeldTask>> tasks;
    for (int i = 0; i < count; ++i) tasks.push_back(std::make_unique<HeldTask>(board, bytes));
    return tasks;
}

struct BoundCase {
    const char* name;
    int limit;
    size_t heldBytes;
    size_t taskBytes;
    int tasks;
    // Tasks in hand at most, and in hand at most when a caller kept
    // waiting is let go.
    int mostInHand;
    int inHandAtLetGo;
};

class DownloadManagerBoundTest : public ::testing::TestWithParam<BoundCase> {};

// With every task held, the feeder hands over as many as the bound allows
// and then sleeps; the test lets the tasks end one by one. After each call
// the tasks not yet called back are at most the bound; the call that had to
// wait returned only once the tasks in hand were down to the let-go mark.
// The second round finds the workers idle: they must all be woken again.
TEST_P(DownloadManagerBoundTest, TheTasksInHandStayWithinTheBoundAndEachRunsOnce) {
    const BoundCase& c = GetParam();
    // The check on calledBack[c.mostInHand] needs at least one call beyond the bound.
    ASSERT_GT(c.tasks, c.mostInHand) << "a case where no caller waits";
    DownloadManager manager(c.limit, c.heldBytes);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Board and tasks are new in each round while the manager stays, so the second round's
        // counts start at zero against workers that have already run.
        TaskBoard board;
        auto tasks = heldTasks(board, c.tasks, c.taskBytes);
        Feeder feeder(manager, board, tasks);
        ASSERT_TRUE(agenttest::eventually([&] { return feeder.doneOrWaitingAfter(c.mostInHand); }));
        ASSERT_TRUE(agenttest::eventually([&] { return board.started() == c.limit; }));
        for (int ended = 0; ended < c.tasks; ++ended) {
            board.letEnd(1);
            // Waiting for each callback before the next permit makes the tasks end strictly one at
            // a time, so the tasks in hand fall in steps of one.
            ASSERT_TRUE(agenttest::eventually([&] { return board.calledBackCount() == ended + 1; }));
        }
        feeder.join();

        const std::vector<int> calledBack = feeder.calledBackAfter();
        ASSERT_EQ(static_cast<size_t>(c.tasks), calledBack.size());
        for (int call = 1; call <= c.tasks; ++call)
            EXPECT_LE(call - calledBack[call - 1], c.mostInHand) << "after call " << call;
        // Index mostInHand is the first call that had to wait. In BytesForManySmallTasks that is
        // call 11: ten tasks in hand must drop to five, so at least 10 - 5 = 5 callbacks came
        // first.
        EXPECT_GE(calledBack[c.mostInHand], c.mostInHand - c.inHandAtLetGo)
            << "the waiting caller was let go before the tasks in hand were down to the mark";
        // Equality checks both sides: no more tasks ran at once than the limit, and every worker
        // was put to use, in the second round too.
        EXPECT_EQ(c.limit, board.mostRunning());
        for (const auto& task : tasks) {
            EXPECT_EQ(1, task->outcome.runs);
            EXPECT_EQ(1, task->outcome.callbacks);
            EXPECT_TRUE(task->outcome.ended);
            EXPECT_FALSE(task->outcome.cancelledUnrun);
        }
    }
    manager.term();
}

// With 0 bytes the limit of 2 alone is the bound. 1000 bytes hold ten tasks of 100, let go at
// five. 250 bytes hold only two, yet a limit of 4 still allows four, let go at three. A task of
// 100 exceeds 50 bytes but is still taken when the single worker is free.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DownloadManagerBoundTest,
    ::testing::Values(BoundCase{"LimitOnly", 2, 0, 100, 8, 2, 1},
                      BoundCase{"BytesForManySmallTasks", 2, 1000, 100, 30, 10, 5},
                      BoundCase{"BytesForFewerThanTheLimit", 4, 250, 100, 12, 4, 3},
                      BoundCase{"ATaskLargerThanTheBytesWaitsForAWorker", 1, 50, 100, 4, 1, 0}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// The tasks not named by endedFirst or interrupted must come out as never run, so those two may
// not add up to more than tasks.
struct StopCase {
    const char* name;
    int limit;
    size_t heldBytes;
    int tasks;
    // Tasks that end before term; the feeder is then done or waits after
    // handedBeforeTerm tasks.
    int endedFirst;
    int handedBeforeTerm;
    int interrupted;
};

class DownloadManagerStopTest : public ::testing::TestWithParam<StopCase> {};

// term with tasks running, waiting in the queue and a caller kept waiting:
// when it returns no task is still running; every task was called back
// once, and either ended, was interrupted on its worker, or never ran and
// was cancelled.
TEST_P(DownloadManagerStopTest, TermLeavesNoTaskHalfRun) {
    const StopCase& c = GetParam();
    TaskBoard board;
    // Given before any task exists, so exactly the first endedFirst tasks to run end by themselves
    // and the later ones are held.
    board.letEnd(c.endedFirst);
    auto tasks = heldTasks(board, c.tasks, 100);
    DownloadManager manager(c.limit, c.heldBytes);
    Feeder feeder(manager, board, tasks);
    ASSERT_TRUE(agenttest::eventually([&] { return feeder.doneOrWaitingAfter(c.handedBeforeTerm); }));
    // Waits for a steady state: the early tasks are called back and the held ones are on their
    // workers. Without it, term could come before a worker had picked up its task.
    ASSERT_TRUE(agenttest::eventually(
        [&] { return board.calledBackCount() == c.endedFirst && board.running() == c.interrupted; }));
    manager.term();
    EXPECT_EQ(0, board.running()) << "a task still ran after term";
    // Joined only after term, since term is what frees a feeder kept waiting in download. Tasks it
    // hands over afterwards are refused, so the loop runs to its end.
    feeder.join();

    int ended = 0, interrupted = 0, unrun = 0;
    for (const auto& task : tasks) {
        const HeldTask::Outcome& o = task->outcome;
        EXPECT_EQ(1, o.callbacks);
        // No task may run twice; zero runs is allowed for those still waiting when term came.
        EXPECT_GE(1, o.runs);
        ended += o.ended;
        interrupted += o.interrupted;
        if (o.runs == 0) {
            EXPECT_TRUE(o.cancelledUnrun);
            ++unrun;
        }
    }
    EXPECT_EQ(c.endedFirst, ended);
    EXPECT_EQ(c.interrupted, interrupted);
    // For the three cases this gives 6 - 0 - 2 = 4, 6 - 3 - 2 = 1 and 3 - 0 - 1 = 2 tasks. In the
    // last case, one of the two is in the waiting call and the other is handed over after term.
    EXPECT_EQ(c.tasks - c.endedFirst - c.interrupted, unrun);
}

INSTANTIATE_TEST_SUITE_P(Stops, DownloadManagerStopTest,
                         ::testing::Values(StopCase{"RunningAndQueued", 2, 1000, 6, 0, 6, 2},
                                           StopCase{"SomeEndedFirst", 2, 1000, 6, 3, 6, 2},
                                           StopCase{"ACallerKeptWaiting", 1, 0, 3, 0, 1, 1}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(DownloadTaskExceptionTest, RethrowsTheKindItKept) {
    try {
        DownloadTaskException(MsgException(1008, "locked")).rethrow();
    } catch (const MsgException& e) {
        EXPECT_EQ(1008, e.getCode());
        EXPECT_STREQ("locked", e.what());
    }
    try {
        DownloadTaskException(IOException("link", "reset by peer")).rethrow();
    } catch (const IOException& e) {
        // The full text joins message and details with a line break, so both parts must survive
        // being kept and thrown again.
        EXPECT_EQ("link\nreset by peer", e.getFullText());
    }
    try {
        DownloadTaskException(DownloadTaskException::CANCEL_EXCEPTION, "", "").rethrow();
    } catch (const CancelRequetException& e) {
        EXPECT_EQ("", e.getFullText());
    }
    EXPECT_THROW(DownloadTaskException(Exception("x")).rethrow(), Exception);
    EXPECT_THROW(DownloadTaskException(DownloadTaskException::LOCK_ERROR, "", "").rethrow(), boost::lock_error);
    // Values that match none of the kinds rethrown above end in a plain runtime_error with a fixed
    // text; the message "m" and details "d" do not appear in it.
    for (int kind : {0, 6, 9}) {
        try {
            DownloadTaskException(static_cast<DownloadTaskException::DownloadExceptionType>(kind), "m", "d").rethrow();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("general error while downloading file", e.what());
        }
    }
}

}  // namespace
