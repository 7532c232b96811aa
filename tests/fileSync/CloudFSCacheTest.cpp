/*
 * Runs the cloud client against an in-process peer and checks how it refreshes caches, restores by
 * selection, removes shares and batches deletes. A test scripts answers by message type and then
 * calls the client; the fixture's server thread stores each request and replies while that call
 * waits. Doubles for the transaction, cache and callback log what the client does to them, and the
 * tests compare both logs with exact lists. Answers have to be in place before the call that needs
 * them, because a type without one gets an empty record of its own type.
 */
#include "common/Exception.h"
#include "common/LocalFS.h"
#include "fileSync/BackupSetsHandler.h"
#include "fileSync/CloudCache.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudTransactionIface.h"
#include "fileSync/DeleteFilesTransaction.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/SyncProgCallback.h"
#include "tests/fileSync/LoopbackTransfer.h"
#include "tests/fileSync/TlvTestCodec.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Gunzip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>

using namespace filesynctest;

namespace {

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

std::string gunzip(const std::string& data) {
    std::string out;
    agenttest::gunzipMember(data, out);
    return out;
}

// A cache that records what it is asked, as the cache database would see it.
class RecordingCache : public CloudCache {
public:
    void setLastStartedSnapshot(const std::string& s) override { snapshot = s; }
    std::string getLastStartedSnapshot() override { return snapshot; }
    void createIndexes(bool) override { ++indexes; }
    void clear() override {
        rows.clear();
        calls.push_back("clear");
    }
    bool isEmpty() override { return rows.empty(); }
    // Counted apart from calls, so the exact call lists in the delete tests hold only deletes,
    // commits and rollbacks.
    void beginTransaction() override { ++begins; }
    void commitTransaction() override { calls.push_back("commit"); }
    void rollbackTransaction() override { calls.push_back("rollback"); }
    // Flattens the record to one string and leaves out the two unnamed arguments: path Docs, name
    // a.txt, type 1 and size 10 become "cloud Docs|a.txt|1|10".
    void insertFileCloudData(const std::string& path, const std::string& name, int type, const std::string&,
                             const std::string&, long long size) override {
        rows.push_back("cloud " + path + "|" + name + "|" + std::to_string(type) + "|" + std::to_string(size));
    }
    void insertCommittedFiles(const std::vector<UploadedFile>&) override { calls.push_back("committed files"); }
    void insertFileLocalData(const std::string& path, int type, const std::string&, const std::string&,
                             long long) override {
        rows.push_back("local " + path + "|" + std::to_string(type));
    }
    void deleteFile(const std::string& path, const std::string& name) override { calls.push_back("delete " + path + "|" + name); }
    void deleteFileRecursive(const std::string& path, const std::string& name) override {
        calls.push_back("deleteRecursive " + path + "|" + name);
    }

    std::string snapshot;
    std::vector<std::string> rows;
    std::vector<std::string> calls;
    int indexes = 0;
    int begins = 0;
};

class SelectingHandler : public BackupSetsHandler {
public:
    bool shouldBeBackedUp(const std::string& name, DataSet&, DataSet&) override { return selected.count(name) > 0; }
    std::set<std::string> selected;
};

class RecordingTransaction : public CloudTransactionIface {
public:
    // The pointers lead into the caches map, which keeps ownership. Nodes of a std::map don't
    // move, so they remain valid when a test adds another share.
    std::vector<std::pair<std::string, CloudCache*>> getCloudCaches() override {
        std::vector<std::pair<std::string, CloudCache*>> out;
        for (auto& share : caches) out.emplace_back(share.first, &share.second);
        return out;
    }
    CloudCache* getCloudCacheByVolName(const std::string& name) override {
        auto found = caches.find(name);
        return found == caches.end() ? nullptr : &found->second;
    }
    std::vector<std::string> getLocalShareNames() override { return localShares; }
    // Returns false, with both outputs untouched, for a name not in localShares. For a listed
    // share it returns true even when fs or cache comes out null.
    bool getLocalFSByCloudName(const std::string& name, LocalFS*& fs, CloudCache*& cache) override {
        if (std::find(localShares.begin(), localShares.end(), name) == localShares.end()) return false;
        fs = localFS.count(name) ? localFS[name].get() : nullptr;
        cache = getCloudCacheByVolName(name);
        return true;
    }
    CloudCacheIterator* list(const std::string&, bool) override { return nullptr; }
    DataSet getSelection() override { return selection; }
    DataSet getBackupSets() override { return DataSet(); }
    DataSet getBackupRules() override { return DataSet(); }
    BackupSetsHandler* getBackupSetsHandler() override { return &handler; }
    std::string getJob() override { return "job-1"; }
    void setSnapshotId(const std::string& s) override { snapshotId = s; }
    std::string getSnapshotId() override { return snapshotId; }

    std::map<std::string, RecordingCache> caches;
    std::vector<std::string> localShares;
    std::map<std::string, std::unique_ptr<LocalFS>> localFS;
    DataSet selection;
    SelectingHandler handler;
    std::string snapshotId;
};

class RecordingCallback : public SyncProgCallback {
public:
    int updateTotal(const std::string& text, int, long long, E_BgTaskInternalStatus) override {
        totals.push_back(text);
        return 0;
    }
    // The counter is compared before it drops: 0 cancels at the first check, 2 lets two checks
    // pass and cancels the third. The default of -1 counts away from zero, so it doesn't cancel.
    eRSSyncStatus getSyncStatus() override { return stopAfterChecks-- == 0 ? RS_SYNC_CANCELLED : RS_SYNC_OK; }
    void fileEnded(const std::string& job, const std::string& name, const std::string& path, const tDateTime&,
                   eRSSyncStatus status, const std::string& message, const FileSyncStatistics&, const bool&) override {
        ended.push_back(job + "|" + path + "|" + name + "|" + std::to_string(status) + "|" + message);
    }
    int updateDeleted(const std::string& text, E_BgTaskInternalStatus, long long) override {
        deleted.push_back(text);
        return 0;
    }
    std::vector<std::string> totals;
    std::vector<std::string> ended;
    std::vector<std::string> deleted;
    int stopAfterChecks = -1;
};

std::string record(const std::string& path, const std::string& name, const std::string& attributes) {
    return tlv(204, tlv(201, path) + tlv(200, name) + tlv(203, "md5") + tlv(212, attributes));
}

// The portal side: answers every request by its message type and keeps the
// requests in arrival order.
class CloudFSCacheTest : public ::testing::Test {
protected:
    using Answer = std::function<std::string(const LoopbackTransfer::Request&)>;

    // The thread starts in the constructor body, once mFolder is set up and all members exist,
    // because serve() uses them at once. The folder number 9 comes back as the first field of the
    // delete requests.
    CloudFSCacheTest() : mClient(mPeer.dispatcher(), 100, nullptr, &mFactory, 10) {
        mFolder.init(9, false, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "");
        mServer = std::thread([this] { serve(); });
    }
    // Joins before any member is destroyed: the thread still uses mPeer, mLock and mAnswers, and
    // destroying a joinable std::thread terminates the program.
    ~CloudFSCacheTest() override {
        mStop = true;
        mServer.join();
    }
    void serve() {
        while (!mStop) {
            LoopbackTransfer::Request request = mPeer.nextRequest(50);
            // A seq of -1 means there is nothing to answer. Going round again rereads mStop, which
            // lets the destructor's join finish.
            if (request.seq == -1) continue;
            const int type = TlvCursor(request.message).type();
            std::string answer = tlv(type, "");
            {
                // The lock is held while the scripted answer runs, so an answer must not call
                // answer(), requests() or requestTypes(): std::mutex isn't recursive. The request
                // is stored before the reply goes out, so a test finds it once the client call has
                // returned.
                std::lock_guard<std::mutex> lock(mLock);
                mRequests.push_back(request.message);
                if (mAnswers.count(type)) answer = mAnswers[type](request);
            }
            mPeer.reply(request.seq, answer);
        }
    }
    void answer(int type, Answer a) {
        std::lock_guard<std::mutex> lock(mLock);
        mAnswers[type] = std::move(a);
    }
    // Wraps the records in one 216 container and gzips it as the body of a 170 reply. The lambda
    // keeps its own copy because it runs later, on the server thread.
    void answerList(const std::string& records) {
        answer(170, [records](const LoopbackTransfer::Request&) { return tlv(170, gzip(tlv(216, records))); });
    }
    std::vector<int> requestTypes() {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<int> types;
        for (const auto& r : mRequests) types.push_back(TlvCursor(r).type());
        return types;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mLock);
        return mRequests;
    }

    // Order matters here: mClient takes mPeer's dispatcher and the address of mFactory in its
    // constructor, so both are declared before it and outlive it.
    LoopbackTransfer mPeer;
    SSLFactory mFactory;
    CloudFS mClient;
    CloudFolder mFolder;
    std::mutex mLock;
    std::map<int, Answer> mAnswers;
    std::vector<std::string> mRequests;
    std::atomic<bool> mStop{false};
    std::thread mServer;
};

std::function<std::string(const LoopbackTransfer::Request&)> snapshotIs(const std::string& id) {
    return [id](const LoopbackTransfer::Request&) { return tlv(110, tlv(202, id)); };
}

}  // namespace

// The cache has rows and its snapshot 17 matches the portal's, so no list request (170) goes out.
// The 18 from the second reply then replaces 17 in the transaction and in the cache.
TEST_F(CloudFSCacheTest, FreshCachesNeedOnlyTheCurrentSnapshot) {
    RecordingTransaction transaction;
    transaction.localShares = {"Docs"};
    transaction.caches["Docs"].snapshot = "17";
    transaction.caches["Docs"].rows = {"row"};
    answer(110, snapshotIs("17"));
    answer(90, [](const LoopbackTransfer::Request&) { return tlv(90, tlv(202, "18")); });
    RecordingCallback callback;
    EXPECT_EQ(mClient.StartSnapshotTransaction(&mFolder, &transaction, &callback), 0);
    EXPECT_EQ(requestTypes(), (std::vector<int>{110, 90}));
    EXPECT_EQ(transaction.snapshotId, "18");
    EXPECT_EQ(transaction.caches["Docs"].snapshot, "18");
    EXPECT_EQ(transaction.caches["Docs"].indexes, 1);
    EXPECT_EQ(callback.totals, (std::vector<std::string>{"Creating cloud files index"}));
}

// Covers two separate reasons for a rebuild: with 17 the snapshot is current but the cache has no
// rows, with 16 it has rows but is behind the portal. Pics is current and filled both times, so it
// must be neither listed nor cleared.
TEST_F(CloudFSCacheTest, EmptyOrStaleCachesAreRebuiltFromTheFullList) {
    for (const char* cached : {"17", "16"}) {
        SCOPED_TRACE(cached);
        RecordingTransaction transaction;
        transaction.localShares = {"Docs", "Pics"};
        transaction.caches["Docs"].snapshot = cached;
        if (std::string(cached) == "16") transaction.caches["Docs"].rows = {"old row"};
        transaction.caches["Pics"].snapshot = "17";
        transaction.caches["Pics"].rows = {"kept"};
        answer(110, snapshotIs("17"));
        // Five records go in and three rows come out: those with ".." as path or as name must not
        // reach the cache.
        answerList(record("", "Docs", "Size=0\nType=Directory\n") + record("Docs", "a.txt", "Size=10\nType=file\n") +
                   record("Docs/sub", "b.txt", "Size=5\nType=file\n") + record("..", "x", "Size=1\n") +
                   record("Docs", "..", "Size=1\n"));
        mRequests.clear();
        EXPECT_EQ(mClient.checkCache(&mFolder, &transaction, nullptr), 0);
        const auto sent = requests();
        ASSERT_EQ(requestTypes(), (std::vector<int>{110, 170}));
        TlvCursor list(sent[1]);
        list.u32();
        // Field 215 names the shares to list, here just Docs. The cursor moves on with each call,
        // so these checks have to follow the order of the fields.
        EXPECT_EQ(list.tag(), std::make_pair(215, tlv(201, "Docs")));
        EXPECT_EQ(list.tag(), std::make_pair(216, std::string()));
        EXPECT_EQ(list.tag(), std::make_pair(202, std::string("17")));
        EXPECT_EQ(list.u16(), 1u);
        RecordingCache& docs = transaction.caches["Docs"];
        EXPECT_EQ(docs.calls.front(), "clear");
        // Directory becomes type 2 and file type 1. The row from Docs/sub lands in the cache of
        // its share, Docs, and the old row of the second pass is gone.
        EXPECT_EQ(docs.rows, (std::vector<std::string>{"cloud |Docs|2|0", "cloud Docs|a.txt|1|10", "cloud Docs/sub|b.txt|1|5"}));
        EXPECT_EQ(docs.snapshot, "17");
        EXPECT_EQ(transaction.caches["Pics"].rows, (std::vector<std::string>{"kept"}));
    }
}

// The transaction has no shares, yet checkCache still asks for the snapshot, so each scripted
// error reaches the caller. Codes 1 and 3 end as PermanentBackupFailureEx; 1001 is caught as
// MsgException with its code kept.
TEST_F(CloudFSCacheTest, PortalErrorsOfTheSnapshotCheck) {
    RecordingTransaction transaction;
    answer(110, [](const LoopbackTransfer::Request&) { return errorRecord(110, 1, ""); });
    EXPECT_THROW(mClient.checkCache(&mFolder, &transaction, nullptr), PermanentBackupFailureEx);
    // The refusal keeps the portal's code and its text as it came (the run shows it).
    answer(110, [](const LoopbackTransfer::Request&) { return errorRecord(110, 3, "Folder does not exist"); });
    try {
        mClient.checkCache(&mFolder, &transaction, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const PermanentBackupFailureEx& e) {
        EXPECT_EQ(e.getCode(), 3);
        EXPECT_EQ(e.getMessage(), "Folder does not exist");
        EXPECT_EQ(e.getFullText(), "Folder does not exist");
    }
    answer(110, [](const LoopbackTransfer::Request&) { return errorRecord(110, 1, ""); });
    EXPECT_THROW(mClient.StartSnapshotTransaction(&mFolder, &transaction, nullptr), PermanentBackupFailureEx);
    answer(110, [](const LoopbackTransfer::Request&) { return errorRecord(110, 1001, ""); });
    try {
        mClient.checkCache(&mFolder, &transaction, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const MsgException& e) {
        EXPECT_EQ(e.getCode(), 1001);
    }
    // StartSnapshotTransaction must give up when the check fails: a 90 among the requests would
    // mean it asked for a new snapshot after the refusal.
    const std::vector<int> types = requestTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), 90), 0);
}

// Docs and Gone are selected, but only Docs exists locally. Other is not selected and is dropped
// without a report, while the file under Gone is reported through fileEnded and counted. The
// record for Gone itself adds nothing, so missing is 1, not 2.
TEST_F(CloudFSCacheTest, RestoreLoadsSelectedRecordsAndReportsMissingShares) {
    TempDir local;
    local.writeFile("a.txt", "0123");
    RecordingTransaction transaction;
    transaction.localShares = {"Docs"};
    transaction.caches["Docs"];
    transaction.localFS["Docs"] = std::make_unique<LocalFS>(local.path(), false);
    transaction.selection = DataSet::fromXML(
        "<obj><att id=\"children\"><list><obj><att id=\"name\"><val>Docs</val></att><att id=\"isIncluded\"><val>true</val></att></obj>"
        "<obj><att id=\"name\"><val>Gone</val></att><att id=\"isIncluded\"><val>true</val></att></obj></list></att></obj>");
    answerList(record("Docs", "a.txt", "Size=10\nType=file\n") + record("Docs", "b.txt", "Size=3\nType=file\n") +
               record("Other", "c.txt", "Size=1\n") + record("Gone/x", "d.txt", "Size=1\n") + record("", "Gone", "Type=Directory\n"));
    RecordingCallback callback;
    int missing = 0;
    std::string snapshot = "17";
    EXPECT_EQ(mClient.buildCache(&mFolder, &transaction, &callback, snapshot, {"Docs", "Gone"}, {}, false, &missing, nullptr), 0);
    // a.txt exists in the temporary folder, so its cloud row is followed by a local one, although
    // the sizes differ (4 bytes against 10). b.txt has no local file and gets the cloud row alone.
    EXPECT_EQ(transaction.caches["Docs"].rows,
              (std::vector<std::string>{"cloud Docs|a.txt|1|10", "local Docs/a.txt|1", "cloud Docs|b.txt|1|3"}));
    EXPECT_EQ(callback.ended, (std::vector<std::string>{"job-1|Gone/x|d.txt|3|Share 'Gone' doesn't exist"}));
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(callback.totals.front(), "Analyzing cloud files");
}

// The first status check already cancels, and by then 201 of the 300 records are in the cache, so
// the build doesn't ask after each one. It returns 1 and ends with a commit, which keeps the rows
// loaded so far.
TEST_F(CloudFSCacheTest, CallbackStopEndsTheBuild) {
    FakeClock clock;
    RecordingTransaction transaction;
    transaction.localShares = {"Docs"};
    transaction.caches["Docs"];
    std::string records;
    for (int i = 0; i < 300; ++i) records += record("Docs", "f" + std::to_string(i), "Size=1\nType=file\n");
    answerList(records);
    RecordingCallback callback;
    callback.stopAfterChecks = 0;
    std::string snapshot = "17";
    EXPECT_EQ(mClient.buildCache(&mFolder, &transaction, &callback, snapshot, {"Docs"}, {}, true, nullptr, nullptr), 1);
    EXPECT_EQ(transaction.caches["Docs"].rows.size(), 201u);
    EXPECT_EQ(transaction.caches["Docs"].calls.back(), "commit");
}

// Names match whole path parts, so Docs covers /Docs/a.txt but not /Docs2. The deeper entry wins:
// A is excluded, which rules out /A/x, while keep brings back /A/keep and what lies below it. Two
// results are easy to miss: /A itself and /x.log count as included although their own entries say
// false.
TEST(CloudFSSelectionTest, IsIncludedFollowsTheSelectionTree) {
    const DataSet tree = DataSet::fromXML(
        "<list>"
        "<obj><att id=\"name\"><val>Docs</val></att><att id=\"isIncluded\"><val>true</val></att></obj>"
        "<obj class=\"DirEntry\"><att id=\"name\"><val>A</val></att><att id=\"isIncluded\"><val>false</val></att>"
        "<att id=\"children\"><list><obj><att id=\"name\"><val>keep</val></att><att id=\"isIncluded\"><val>true</val></att></obj></list></att></obj>"
        "<obj><att id=\"name\"><val>*.log</val></att><att id=\"isIncluded\"><val>false</val></att></obj>"
        "</list>");
    struct Case {
        const char* path;
        bool included;
    };
    const Case cases[] = {{"/Docs", true},   {"/Docs/a.txt", true}, {"/Docs2", false},     {"/A", true},
                          {"/A/x", false},   {"/A/keep", true},     {"/A/keep/y", true},  {"/x.log", true},
                          {"/Other", false}};
    for (const Case& c : cases) EXPECT_EQ(CloudFS::isIncluded(tree, "", c.path, false), c.included) << c.path;
}

// A share goes when it is absent from the names passed in (Old) or not selected by the handler
// (Unselected); Docs passes both tests. Device Configuration isn't among the names either and
// still stays.
TEST_F(CloudFSCacheTest, RemovedSharesAreDeletedRecursively) {
    RecordingTransaction transaction;
    transaction.caches["Old"];
    transaction.handler.selected = {"Device Configuration", "Docs", "Old"};
    answerList(record("", "Device Configuration", "Type=Directory\n") + record("", "Docs", "Type=Directory\n") +
               record("", "Old", "Type=Directory\n") + record("", "Unselected", "Type=Directory\n"));
    EXPECT_EQ(mClient.removeDeletedShares(&transaction, &mFolder, "17", {"Docs", "Unselected"}, nullptr), 0);
    const auto sent = requests();
    ASSERT_EQ(requestTypes(), (std::vector<int>{170, 190, 190}));
    TlvCursor list(sent[0]);
    list.u32();
    EXPECT_EQ(list.tag(), std::make_pair(215, tlv(201, "")));
    std::vector<std::string> entries;
    for (size_t i = 1; i < sent.size(); ++i) {
        TlvCursor deletes(sent[i]);
        EXPECT_EQ(deletes.u32(), 9u);
        EXPECT_EQ(deletes.u16(), 1u);
        TlvCursor container(gunzip(deletes.rest()));
        EXPECT_EQ(container.type(), 216);
        while (!container.atEnd()) {
            // Read in a statement of its own: with both tag() calls in one expression, C++
            // wouldn't fix which runs first, and path and name could swap.
            const std::string path = container.tag().second;
            entries.push_back(path + "|" + container.tag().second);
        }
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"|Old", "|Unselected"}));
    // Old has a cache, so its delete is mirrored and committed there; Unselected has none and is
    // deleted on the portal alone.
    EXPECT_EQ(transaction.caches["Old"].calls, (std::vector<std::string>{"deleteRecursive |Old", "commit"}));
}

TEST_F(CloudFSCacheTest, DeleteBatchesCommitTheCacheOnlyAfterTheReply) {
    RecordingCache cache;
    RecordingCallback callback;
    {
        DeleteFilesTransaction batch(&mFolder, &mClient, &cache, false, &callback);
        for (int i = 0; i < 2500; ++i) batch.deleteFile("Docs", "f" + std::to_string(i));
    }
    std::vector<size_t> counts;
    for (const auto& message : requests()) {
        TlvCursor deletes(message);
        // Skips the 4-byte folder number and the 2-byte field after it.
        deletes.raw(6);
        TlvCursor container(gunzip(deletes.rest()));
        size_t n = 0;
        while (!container.atEnd()) {
            container.tag();
            container.tag();
            ++n;
        }
        counts.push_back(n);
    }
    // A request leaves once it holds 1001 files, so 2500 files make 1001 + 1001 and a rest of 498,
    // which is sent when batch is destroyed at the end of the inner block. Each request has its
    // own cache transaction, hence three begins and three commits.
    EXPECT_EQ(counts, (std::vector<size_t>{1001, 1001, 498}));
    EXPECT_EQ(std::count(cache.calls.begin(), cache.calls.end(), "commit"), 3);
    EXPECT_EQ(cache.begins, 3);
    EXPECT_EQ(callback.deleted.back(), "Cleaning deleted files : 2500 files");

    answer(190, [](const LoopbackTransfer::Request&) { return errorRecord(190, 3, "refused"); });
    RecordingCache refused;
    // The cache is declared before batch, so it outlives the transaction that was given its
    // address.
    DeleteFilesTransaction batch(&mFolder, &mClient, &refused, true, nullptr);
    batch.deleteFile("", "Old");
    EXPECT_THROW(batch.closeRequest(), MsgException);
    // The cache delete ran before the portal answered; the refusal turns it into a rollback, so
    // the cache doesn't lose an entry the portal still has.
    EXPECT_EQ(refused.calls, (std::vector<std::string>{"deleteRecursive |Old", "rollback"}));
}
