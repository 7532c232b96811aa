// Exceptions requests of the download side: which failure types are asked
// for again, the "Get Exceptions" request's bytes over a loopback transfer
// peer, and the exceptions thread's one-request-at-a-time rule. The change
// feed's part (waking the thread, reading the reply) is played by the test.
#include "fileSync/EncryptHandlerFactory.h"
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/Paths.h"
#include "fileSync/CloudFS.h"
#include "fileSync/SSLEncryptHandler.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "tests/fileSync/LoopbackTransfer.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/fileSync/TlvTestCodec.h"
#include "tests/support/Eventually.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>

#include <climits>
#include <ctime>
#include <memory>

using namespace cloudsynctest;
using filesynctest::LoopbackTransfer;
using filesynctest::tlv;
using filesynctest::u32;

// Plays the change feed's part: the connection, the wake-up of the
// exceptions thread and the reading of a reply.
class CloudSyncExceptionsTestAccess {
public:
    // Swaps the connection alone and leaves the wanted and pending flags as the last runStart set
    // them.
    static void setCloudFS(CloudSyncDownloadTask& task, CloudFS* cloudFS) { task.mCloudFS = cloudFS; }
    // What the feed's start sets for a run.
    static void runStart(CloudSyncDownloadTask& task, CloudFS* cloudFS) {
        task.mCloudFS = cloudFS;
        // A run starts out wanting exceptions unless downloads are off, so the first feedPass
        // after runStart succeeds even when a test has queued no type yet.
        task.mNeedExceptions = !task.mDisableDownload;
        task.mExceptionsRequestPending = false;
    }
    // The feed loop's pass: with types wanted and no request pending, wake
    // the exceptions thread.
    static bool feedPass(CloudSyncDownloadTask& task) {
        // A pending request holds the pass back but leaves mNeedExceptions up, so the wish is
        // served by the first pass after the reply was taken.
        if (!task.mNeedExceptions || task.mExceptionsRequestPending) return false;
        task.mExceptionsQueue->notify();
        task.mNeedExceptions = false;
        return true;
    }
    // The reply thread taking the request of seq out of the table.
    static std::unique_ptr<RequestData> takeReply(CloudSyncDownloadTask& task, int seq) {
        // The entry leaves the table and belongs to the caller from here on. Only a request of
        // kind 1 lifts the pending flag; without that step no later feedPass could wake the
        // thread.
        std::unique_ptr<RequestData> request(task.mSyncRequests->remove(seq));
        if (request && request->kind == 1) task.mExceptionsRequestPending = false;
        return request;
    }
    static size_t outstanding(CloudSyncDownloadTask& task) { return task.mSyncRequests->size(); }
    // The periodic groups are not due.
    static void periodsJustPassed(CloudSyncDownloadTask& task) {
        // One time value serves all three stamps, so an IdleHandler tick right after this adds no
        // periodic types to the ones a test asked for.
        const long long now = static_cast<long long>(time(nullptr));
        task.mLastExceptionsTime = now;
        task.mLastVersionConflictTime = now;
        task.mLastLockedFolderTime = now;
    }
};

namespace {

using Access = CloudSyncExceptionsTestAccess;
using Types = std::vector<ExceptionsTypes::ExceptionType>;

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

// The 232 stream of (device, first, last) ranges.
std::string ranges(std::initializer_list<std::tuple<const char*, int, int>> list) {
    // The ranges lie flat, with no wrapper of their own: {"devA", 3, 5} becomes 226 "devA", 219
    // "3", 219 "5", the versions written as decimal text. An empty list gives the same bytes as
    // tlv(232, "").
    std::string items;
    for (const auto& range : list)
        items += tlv(226, std::get<0>(range)) + tlv(219, std::to_string(std::get<1>(range))) +
                 tlv(219, std::to_string(std::get<2>(range)));
    return tlv(232, items);
}

// The folder list in 234 is followed by two bare four-byte numbers, 0 and 1000, and the whole is
// wrapped in 215. Tests compare complete messages, so an extra or missing record anywhere fails
// them.
std::string request(const std::string& folders) { return tlv(215, tlv(234, folders) + u32(0) + u32(1000)); }

// Two synced folders whose knowledge holds exception ranges of several
// types, a download task and a CloudFS bound to a loopback peer.
class CloudSyncExceptionsTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        for (const char* name : {"A", "B"}) ASSERT_EQ(::mkdir((root + "/" + name).c_str(), 0755), 0);
        // Set before the engine is made and the cache opened, so that the cache database is
        // created under this test's temp directory.
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        makeEngine();
        load();
        prepareCache(root);
        engine->openCloudSyncDataBase();
        ASSERT_TRUE(engine->isCacheOpen());
        DataSet list(DataSet::LIST, "id");
        list.add(entry({{"id", DataSet(1LL)}, {"name", DataSet("A")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet((root + "/A").c_str())}}));
        list.add(entry({{"id", DataSet(2LL)}, {"name", DataSet("B")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet((root + "/B").c_str())}}));
        engine->createEnableFoldersMap(list);
        folderA = engine->getFolderData(1);
        folderB = engine->getFolderData(2);
        ASSERT_TRUE(folderA && folderB);
        // Attached and syncing, as after a session's start.
        for (auto* folder : {folderA.get(), folderB.get()}) {
            // With no status bit left the folder counts as syncing. A test takes it out again by
            // adding a bit.
            folder->getStatus().setStatus(0);
            ASSERT_TRUE(folder->shouldSyncFolder());
        }
        SyncCacheReader* reader = engine->getSyncCacheDownloadFiles()->getReader();
        SyncKnowledge* a = folderA->getSyncKnowledge(reader);
        SyncKnowledge* b = folderB->getSyncKnowledge(reader);
        // Each test's expected bytes follow from these four ranges. FileLocked is held by both
        // folders, Temporary by A alone, NoDiskSpaceAvailable by B alone and CaseConflict by
        // neither. Both ends of a range belong to it: 3 to 5 covers 3, 4 and 5.
        a->updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::FileLocked, "devA", 3, 5);
        a->updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::Temporary, "devC", 1, 2);
        b->updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::NoDiskSpaceAvailable, "devB", 7, 7);
        b->updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::FileLocked, "devA", 9, 9);
        task = engine->createDownloadTask();
        Access::runStart(*task, &client);
    }
    void TearDown() override {
        // The task is null when SetUp failed early. The stop comes before the members are
        // destroyed, because the exceptions thread works with client and peer.
        if (task) engine->StopDownloadTask("test end");
        folderA.reset();
        folderB.reset();
        CloudSyncFixture::TearDown();
    }
    // The next request the peer received, as bytes.
    std::string next() {
        // Takes the request off the peer and remembers its sequence number, which answer() needs;
        // so next() has to come before answer(). A seq of -1 means that none arrived.
        LoopbackTransfer::Request got = peer.nextRequest();
        EXPECT_NE(got.seq, -1) << "no request came";
        lastSeq = got.seq;
        return got.message;
    }
    // The reply thread's part once the request was seen.
    std::unique_ptr<RequestData> answer() {
        std::unique_ptr<RequestData> data;
        // The thread stores the request right after closing it.
        EXPECT_TRUE(agenttest::eventually([&] { return Access::outstanding(*task) > 0; }, 20000));
        // Removes exactly the request next() saw last. A null result means the table held no entry
        // under that number.
        data = Access::takeReply(*task, lastSeq);
        EXPECT_TRUE(data);
        return data;
    }

    std::string root;
    std::shared_ptr<FolderData> folderA;
    std::shared_ptr<FolderData> folderB;
    // Not deleted by the fixture; TearDown stops it through the engine.
    CloudSyncDownloadTask* task = nullptr;
    LoopbackTransfer peer;
    SSLFactory factory;
    // Declared after peer and factory, which its initializer uses. Members are destroyed in
    // reverse order, so both outlive the client.
    CloudFS client{peer.dispatcher(), CloudFS::kDefaultMaxBufferedRequests, nullptr, &factory, 10};
    int lastSeq = -1;
};

TEST_F(CloudSyncExceptionsTest, TheRequestListsEachSyncedFolderWithItsRangesOfTheRequestedTypes) {
    TraceCapture trace(DLOG_ERROR | DBG_KOLP);
    auto folders = engine->getTransferFolders();
    Types types{ExceptionsTypes::FileLocked, ExceptionsTypes::NoDiskSpaceAvailable};
    ExceptionsRangeMap sent;
    // Called on the test's own thread with no exceptions thread running, so the returned number
    // can be compared with the one the peer received.
    const int seq = task->createGetExceptionsQuery(&client, folders, types, &sent);
    const std::string bytes = next();
    EXPECT_EQ(seq, lastSeq);
    // Within a folder the ranges follow the order of the requested types, not of the devices:
    // FileLocked stands first in types, so devA 9 precedes devB 7.
    EXPECT_EQ(request(tlv(235, "1") + ranges({{"devA", 3, 5}}) + tlv(235, "2") +
                      ranges({{"devA", 9, 9}, {"devB", 7, 7}})),
              bytes);
    const std::string data = filesynctest::TlvCursor(bytes).data();
    // The last eight bytes are the two closing numbers, most significant byte first: 0, then 1000,
    // which is 0x3e8.
    EXPECT_EQ("00000000000003e8", filesynctest::hex(data.substr(data.size() - 8)));
    // One map gathers the ranges sent for all folders. Version 4 is found inside 3 to 5, while
    // devC is missing because its Temporary range was not asked for.
    EXPECT_TRUE(sent.isExists("devA", 4));
    EXPECT_TRUE(sent.isExists("devB", 7));
    EXPECT_FALSE(sent.isExists("devC", 1));
    const std::string text = trace.captured();
    EXPECT_NE(std::string::npos, text.find("REQ START - Get Exceptions - seq=" + std::to_string(seq))) << text;
    EXPECT_NE(std::string::npos, text.find("REQ END - Get Exceptions - seq=" + std::to_string(seq))) << text;
}

TEST_F(CloudSyncExceptionsTest, AFolderNotSyncingIsLeftOutOfTheRequestButStillCounts) {
    // The single bit stops the syncing but leaves B's knowledge, and with it the range devB 7, in
    // place.
    folderB->addSyncStatus(FOLDER_BLOCKED_BY_PORTAL);
    ASSERT_FALSE(folderB->shouldSyncFolder());
    auto folders = engine->getTransferFolders();
    Types types{ExceptionsTypes::NoDiskSpaceAvailable};
    // Only B holds this type, so the answer is true although the request below has no range to
    // carry.
    EXPECT_TRUE(task->hasExceptionsOfTypes(types));
    ExceptionsRangeMap sent;
    task->createGetExceptionsQuery(&client, folders, types, &sent);
    // A syncing folder without a matching range is still listed, with an empty 232 stream; B is
    // absent altogether.
    EXPECT_EQ(request(tlv(235, "1") + tlv(232, "")), next());
}

TEST_F(CloudSyncExceptionsTest, HasExceptionsOfTypesLooksAtEveryFolder) {
    // NoDiskSpaceAvailable lives in the second folder only, so a search ending at the first would
    // fail here. The last case shows that one held type among several is enough.
    const struct {
        Types types;
        bool expected;
    } cases[] = {
        {{}, false},
        {{ExceptionsTypes::FileLocked}, true},
        {{ExceptionsTypes::NoDiskSpaceAvailable}, true},
        {{ExceptionsTypes::CaseConflict}, false},
        {{ExceptionsTypes::CaseConflict, ExceptionsTypes::Temporary}, true},
    };
    for (const auto& c : cases) {
        Types types = c.types;
        EXPECT_EQ(c.expected, task->hasExceptionsOfTypes(types)) << types.size();
    }
}

TEST_F(CloudSyncExceptionsTest, TypesQueuedWhileARequestIsPendingGoOnceInTheNext) {
    Types locked{ExceptionsTypes::FileLocked};
    // Queued before the thread starts: the queue does not wait while it holds a type, so the first
    // request goes out without a feedPass.
    task->addExceptionRequestOfType(locked);
    EXPECT_TRUE(task->needsExceptions());
    task->startExceptionsThread();
    EXPECT_EQ(request(tlv(235, "1") + ranges({{"devA", 3, 5}}) + tlv(235, "2") + ranges({{"devA", 9, 9}})), next());
    // The peer can see the request before the thread has put it into the table, so the state is
    // checked only once the entry is there.
    ASSERT_TRUE(agenttest::eventually([&] { return Access::outstanding(*task) == 1; }, 20000));
    EXPECT_TRUE(task->isExceptionsRequestPending());

    // Pending: the feed does not wake the thread; the types collect.
    Types both{ExceptionsTypes::NoDiskSpaceAvailable, ExceptionsTypes::FileLocked};
    // FileLocked is asked for three times from here on and NoDiskSpaceAvailable once, yet the next
    // request must carry each type's ranges a single time.
    task->addExceptionRequestOfType(both);
    task->addExceptionRequestOfType(locked);
    task->onUpdate(folderA.get(), ExceptionsTypes::FileLocked);
    EXPECT_FALSE(Access::feedPass(*task));
    EXPECT_TRUE(task->needsExceptions());
    EXPECT_EQ(0u, peer.pendingRequests());

    std::unique_ptr<RequestData> first = answer();
    EXPECT_EQ(1, first->kind);
    EXPECT_TRUE(first->sentExceptions.isExists("devA", 4));
    // The type queued while this request was under way must not appear in its record of what was
    // sent.
    EXPECT_FALSE(first->sentExceptions.isExists("devB", 7));
    EXPECT_FALSE(task->isExceptionsRequestPending());
    // The wish raised during the wait is still up, and the taken reply cleared the pending flag,
    // so this pass wakes the thread.
    ASSERT_TRUE(Access::feedPass(*task));
    // The types came through the queue, which sorts them, so B's devB 7 now precedes devA 9, the
    // reverse of the order in the direct query.
    EXPECT_EQ(request(tlv(235, "1") + ranges({{"devA", 3, 5}}) + tlv(235, "2") +
                      ranges({{"devB", 7, 7}, {"devA", 9, 9}})),
              next());
    std::unique_ptr<RequestData> second = answer();
    EXPECT_TRUE(second->sentExceptions.isExists("devB", 7));
    EXPECT_EQ(0u, peer.pendingRequests());
}

TEST_F(CloudSyncExceptionsTest, ATypeNoFolderHoldsSendsNothing) {
    task->startExceptionsThread();
    Types caseConflict{ExceptionsTypes::CaseConflict};
    task->addExceptionRequestOfType(caseConflict);
    // The thread wakes, finds no folder holding the type and sends nothing. No request becomes
    // pending, which is why the later passes still succeed.
    ASSERT_TRUE(Access::feedPass(*task));
    // An update of another kind queues nothing but wakes the feed.
    task->onUpdate(folderA.get(), ExceptionsTypes::Temporary);
    EXPECT_TRUE(task->needsExceptions());
    ASSERT_TRUE(Access::feedPass(*task));
    // Asked for last on purpose: the peer hands requests out in order, so one caused by an earlier
    // wake would be read first and differ.
    Types noSpace{ExceptionsTypes::NoDiskSpaceAvailable};
    task->addExceptionRequestOfType(noSpace);
    ASSERT_TRUE(Access::feedPass(*task));
    // The only request is the one that has ranges to send.
    EXPECT_EQ(request(tlv(235, "1") + tlv(232, "") + tlv(235, "2") + ranges({{"devB", 7, 7}})), next());
    ASSERT_TRUE(agenttest::eventually([&] { return Access::outstanding(*task) == 1; }, 20000));
    EXPECT_EQ(0u, peer.pendingRequests());
}

TEST_F(CloudSyncExceptionsTest, FreedSpaceResetsTheLimitClearsTheFolderBitAndSendsARequest) {
    // A finite limit and a set bit 4 give onUpdate something to undo. Both are checked right after
    // the call, since it does this on the caller's thread.
    task->setDiskSpaceLimit(4096);
    folderB->addSyncStatus(4);
    task->startExceptionsThread();
    task->onUpdate(folderB.get(), ExceptionsTypes::NoDiskSpaceAvailable);
    EXPECT_EQ(LLONG_MAX, task->getDiskSpaceLimit());
    EXPECT_EQ(0u, folderB->getStatus().getBits() & 4u);
    // The thread, just started, may find the type before its first wait and send at once.
    ASSERT_TRUE(Access::feedPass(*task) || task->isExceptionsRequestPending());
    EXPECT_EQ(request(tlv(235, "1") + tlv(232, "") + tlv(235, "2") + ranges({{"devB", 7, 7}})), next());
}

TEST_F(CloudSyncExceptionsTest, WithDownloadsDisabledNothingIsWantedAndNoThreadStarts) {
    // Has to precede runStart, which derives the wish from this flag; SetUp's own runStart had
    // already raised it with downloads on.
    task->setDisableDownload(true);
    Access::runStart(*task, &client);
    task->onUpdate(folderA.get(), ExceptionsTypes::FileLocked);
    Types locked{ExceptionsTypes::FileLocked};
    task->addExceptionRequestOfType(locked);
    EXPECT_FALSE(task->needsExceptions());
    task->startExceptionsThread();
    EXPECT_FALSE(Access::feedPass(*task));
    EXPECT_EQ(0u, peer.pendingRequests());
}

TEST_F(CloudSyncExceptionsTest, ATypeAskedForByNameGoesOutWithTheNextIdleTick) {
    struct Case {
        const char* name;
        const char* line;
        bool wanted;
    } cases[] = {
        {"NoSuchType", "Failed to find exception NoSuchType", false},
        {"FileLocked", "Add exception FileLocked to next exception request", true},
    };
    task->startExceptionsThread();
    task->setRunning(true);
    // The run's first wish (its first list) is served before.
    Access::feedPass(*task);
    // The unknown name goes first. After FileLocked a request is pending, and feedPass would then
    // return false for that reason instead of for the name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace(DLOG_DEBUG);
        Access::periodsJustPassed(*task);
        // The name is looked up in this call, so its trace line is checked before the tick; the
        // wish itself is checked only after IdleHandler.
        task->sendExceptionRequest(c.name);
        EXPECT_NE(std::string::npos, trace.captured().find(c.line));
        task->IdleHandler();
        EXPECT_EQ(c.wanted, Access::feedPass(*task));
    }
    EXPECT_EQ(request(tlv(235, "1") + ranges({{"devA", 3, 5}}) + tlv(235, "2") + ranges({{"devA", 9, 9}})), next());
    task->setRunning(false);
}

TEST_F(CloudSyncExceptionsTest, AFailedSendStopsTheRun) {
    SSLFactory unboundFactory;
    // Without a dispatcher there is nothing to send through, so the request fails with an
    // exception inside the exceptions thread.
    CloudFS unbound(nullptr, 100, nullptr, &unboundFactory, 10);
    // Replaced before the thread starts, so its first send already meets the unbound connection.
    Access::setCloudFS(*task, &unbound);
    TraceCapture trace(DLOG_ERROR);
    Types locked{ExceptionsTypes::FileLocked};
    task->addExceptionRequestOfType(locked);
    task->startExceptionsThread();
    // The failure happens on the other thread; the trace is read only after the stop it causes has
    // been seen.
    ASSERT_TRUE(agenttest::eventually([&] { return task->isStopping(); }, 20000));
    EXPECT_NE(std::string::npos, trace.captured().find("Send Exceptions failed with exception")) << trace.captured();
}

}  // namespace
