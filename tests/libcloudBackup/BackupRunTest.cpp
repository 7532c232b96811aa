// One backup transaction run end to end against the test portal: the scan,
// the upload thread and the chunk transfer under the thread manager, in a
// snapshot transaction, on a temporary share with its own cloud cache. What
// reached the portal is read from its store and request log.
#include "common/Exception.h"
#include "common/Paths.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/ManagementStatus.h"
#include "libcloudBackup/backupSets/BackupThreadManager.h"
#include "libcloudBackup/backupSets/CloudCacheWrapper.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libmodules/LogEnums.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using selection_tree::dir;

namespace {

constexpr int kFolderId = 31;

class RunProgress : public SyncProgCallback {
public:
    void setSyncStatus(eRSSyncStatus status, const std::string&, const std::string& error, int& rc,
                       E_BgTaskInternalStatus, bool) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mStatus = status;
        mError = error;
        mRC = rc;
    }
    eRSSyncStatus getSyncStatus() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStatus;
    }
    std::string getMsg() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mError;
    }
    int updateDeleted(const std::string& text, E_BgTaskInternalStatus, long long) override {
        std::lock_guard<std::mutex> lock(mMutex);
        deletedTexts.push_back(text);
        return RS_SYNC_OK;
    }
    void setUpdatedTotal() override { ++scans; }
    void fileEnded(const std::string&, const std::string& name, const std::string&, const tDateTime&,
                   eRSSyncStatus status, const std::string&, const FileSyncStatistics&, const bool&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ended.push_back(name + ":" + std::to_string(status));
    }

    std::mutex mMutex;
    eRSSyncStatus mStatus = RS_SYNC_OK;
    std::string mError;
    int mRC = 0;
    std::vector<std::string> deletedTexts;
    std::vector<std::string> ended;
    std::atomic<int> scans{0};
};

// Keeps a stop (cancel, pause, time-out) against an unforced status, as
// the task's progress does; cancelAtReset lands the user's cancel just
// before the upload thread's next "Backing up files", between its status
// check and that call.
class StopKeeping : public RunProgress {
public:
    void setSyncStatus(eRSSyncStatus status, const std::string& text, const std::string& error, int& rc,
                       E_BgTaskInternalStatus internal, bool force) override {
        std::lock_guard<std::recursive_mutex> lock(mRule);
        if (cancelAtReset && status == RS_SYNC_OK && text == "Backing up files") {
            cancelAtReset = false;
            int canceled = RC_WARNINGS;
            setSyncStatus(RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user", canceled, internal, false);
        }
        const eRSSyncStatus current = getSyncStatus();
        if (!force && current != RS_SYNC_OK && current != RS_SYNC_FAILED) return;
        RunProgress::setSyncStatus(status, text, error, rc, internal, force);
    }
    std::atomic<bool> cancelAtReset{false};

private:
    std::recursive_mutex mRule;
};

// The portal connection as the manager polls it; a poll may bring the
// link back.
class Connection : public ManagementStatus {
public:
    bool isConnected() override { return onPoll ? onPoll() : true; }
    void changed() { linkChanged(); }
    std::function<bool()> onPoll;
};

// A progress sink whose next status read throws what raise throws.
class Throwing : public RunProgress {
public:
    eRSSyncStatus getSyncStatus() override {
        if (raise) {
            const std::function<void()> once = std::move(raise);
            raise = nullptr;
            once();
        }
        return RunProgress::getSyncStatus();
    }
    void fileEnded(const std::string&, const std::string& name, const std::string&, const tDateTime&,
                   eRSSyncStatus status, const std::string& message, const FileSyncStatistics&,
                   const bool&) override {
        ended.push_back(name + ":" + std::to_string(status) + ":" + message);
    }
    std::function<void()> raise;
};

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class BackupRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        share = mDir / "Docs";
        ::mkdir(share.c_str(), 0755);
        ::mkdir((mDir / "db").c_str(), 0700);
        // The device configuration's cache too stays in this case's folder.
        Paths::setOverride(PathId::DeviceConfigCacheDir, mDir / "devconf");
        mPortal.command({{"cmd", "transfer_clear_scripts"}});
        mLink = std::make_unique<PortalLink>(mPort, mPortal.caFile(), "4.1.0");
        const std::string key(32, '\x5a');
        mFolder.init(kFolderId, false, false, key.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
        mSync = std::make_unique<FileSync>(&mLink->client(), mLink->factory(), 0, nullptr, false);
        mShares["Docs"].mSharePath = share;
        mShares["Docs"].mVolumeName = "vol";
        mVolumes["vol"] = mDir.path();
        mCaches = std::make_unique<CloudCacheWrapper>(mVolumes, mDir / "db/", "cloudCache.db", false);
    }
    void TearDown() override {
        mSync.reset();
        mLink.reset();
        Paths::clearOverrides();
    }

    // The Docs selection's transaction outside a snapshot with its thread
    // manager: one run's upload steps without the run around them.
    struct Upload {
        Upload(BackupRunTest& test, SyncProgCallback* progress)
            : caches(CloudTransaction::cacheMapOf(test.mCaches->caches())),
              transaction(TransactionShares{test.mShares, test.mVolumes, &caches, true},
                          SelectionTrees{dir("root", false, {dir("Docs", true)}), dir("root", false)},
                          &test.mConnection, nullptr, false, false, "", false, false),
              manager(&test.mLink->client(), test.mSync.get(), &transaction, progress, "", &test.mConnection, nullptr) {
            transaction.setBackupEnv(&test.mFolder, test.mSync.get(), &test.mLink->client(), progress);
        }
        const CloudCacheMap caches;
        CloudTransaction transaction;
        BackupThreadManager manager;
    };

    // One run as the module makes it; the manager's end status.
    eRSSyncStatus run() { return run(mProgress); }
    eRSSyncStatus run(SyncProgCallback& progress) {
        const CloudCacheMap caches = CloudTransaction::cacheMapOf(mCaches->caches());
        CloudTransaction transaction(TransactionShares{mShares, mVolumes, &caches, true},
                                     SelectionTrees{dir("root", false, {dir("Docs", true)}), dir("root", false)},
                                     &mConnection, nullptr, false, false, "", false, false);
        EXPECT_EQ(0, mLink->client().StartSnapshotTransaction(&mFolder, &transaction, &progress));
        transaction.createTempFiles(mDir / "db/.zovra");
        mCaches->createIndexes(true);
        transaction.setBackupEnv(&mFolder, mSync.get(), &mLink->client(), &progress);
        BackupThreadManager manager(&mLink->client(), mSync.get(), &transaction, &progress,
                                    transaction.getSnapshotId(), &mConnection, nullptr);
        manager.startThreads(DataSet::NullDataSet);
        manager.waitForThreads();
        mErrorText = manager.getErrorText();
        failedFiles = manager.getFailedFiles();
        const eRSSyncStatus status = manager.getStatus();
        mLink->client().EndSnapshotTransaction(&mFolder, status == RS_SYNC_OK ? "Success" : "Error", "", false);
        return status;
    }
    std::set<std::string> stored() {
        std::set<std::string> out;
        const JsonValue answer = mPortal.command({{"cmd", "cloudfs_store"}, {"folder", kFolderId}, {"payloads", false}});
        for (const JsonValue& file : answer["store"]["files"].asArray()) {
            const JsonValue::Array& versions = file["versions"].asArray();
            if (versions.empty() || (versions.back().has("deleted") && versions.back()["deleted"].asBool())) continue;
            const std::string path = file["path"].asString();
            out.insert(path.empty() ? file["name"].asString() : path + "/" + file["name"].asString());
        }
        return out;
    }
    std::vector<JsonValue> requests(int msgType, int since) {
        std::vector<JsonValue> out;
        for (const JsonValue& entry : mPortal.log({{"kind", "cloudfs_request"}}, since))
            if (entry["msg_type"].asInt() == msgType) out.push_back(entry);
        return out;
    }
    // The cache's rows of the share, as "path/name".
    std::set<std::string> cacheRows() {
        std::set<std::string> out;
        auto rows = mCaches->getCloudCacheByVolName("vol")->list("Docs", true);
        while (rows->nextImpl()) {
            const CloudFile* file = rows->getCloudFile();
            out.insert(file->mFullPath + "/" + file->mName);
        }
        return out;
    }

    TempDir mDir;
    std::string share;
    TestPortal mPortal;
    int mPort = mPortal.listen(TestPortal::Cert::Good);
    std::unique_ptr<PortalLink> mLink;
    CloudFolder mFolder;
    std::unique_ptr<FileSync> mSync;
    ShareMap mShares;
    VolumeMap mVolumes;
    std::unique_ptr<CloudCacheWrapper> mCaches;
    RunProgress mProgress;
    Connection mConnection;
    std::string mErrorText;
    unsigned long long failedFiles = 0;
};

TEST_F(BackupRunTest, FilesReachThePortalAndTheCacheAndOnlyChangesGoAgain) {
    ::mkdir((share + "/sub").c_str(), 0755);
    writeFile(share + "/a.txt", "alpha");
    writeFile(share + "/sub/b.bin", std::string(200000, 'b'));
    writeFile(share + "/sub/gone.txt", "gone soon");
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    EXPECT_EQ(stored(), (std::set<std::string>{"Docs", "Docs/a.txt", "Docs/sub", "Docs/sub/b.bin",
                                                "Docs/sub/gone.txt"}));
    EXPECT_EQ(cacheRows().count("Docs/sub/b.bin"), 1u);

    int since = mPortal.mark();
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    EXPECT_TRUE(requests(50, since).empty() && requests(65, since).empty() && requests(30, since).empty());
    EXPECT_TRUE(requests(190, since).empty());

    writeFile(share + "/a.txt", "alpha, longer now");
    ASSERT_EQ(0, ::unlink((share + "/sub/gone.txt").c_str()));
    since = mPortal.mark();
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    std::vector<JsonValue> transactions = requests(65, since);
    for (const JsonValue& t : requests(50, since)) transactions.push_back(t);
    std::set<std::string> sent;
    for (const JsonValue& t : transactions) sent.insert(t["name"].asString());
    // The folder that lost a file may have changed its time (then its record goes too).
    sent.erase("sub");
    EXPECT_EQ(sent, (std::set<std::string>{"a.txt"}));
    const std::vector<JsonValue> deletions = requests(190, since);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0]["entries"].asArray().size(), 1u);
    EXPECT_EQ(stored().count("Docs/sub/gone.txt"), 0u);
    EXPECT_EQ(cacheRows().count("Docs/sub/gone.txt"), 0u);
}

// A later run on a link whose 16-bit request numbers wrap: the first
// request of a file of several map files may be number 0, which names no
// transaction. Every part and the commit must still name the file's.
TEST_F(BackupRunTest, AFileOfSeveralMapFilesIsCommittedWhenTheRequestNumbersWrap) {
    // Fixed 4 KB blocks, four to a map file.
    const std::string key(32, '\x5a');
    mFolder.init(kFolderId, false, false, key.data(), MockFilesOff, FolderChunking{true, 4, 16}, 0, "owner");
    writeFile(share + "/a.txt", "alpha");
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    std::string big;
    for (int i = 0; i < 40 * 1024; ++i) big += static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    writeFile(share + "/big.bin", big);
    // The next run's two snapshot requests take the last two numbers; the
    // file's first request comes right after them.
    while (mLink->client().getRequestNextSeq() != 65533) {
    }
    const int since = mPortal.mark();
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    ASSERT_EQ(requests(90, since).at(0)["seq"].asInt(), 65535);
    EXPECT_EQ(requests(60, since).size(), 2u);
    EXPECT_EQ(stored(), (std::set<std::string>{"Docs", "Docs/a.txt", "Docs/big.bin"}));
    EXPECT_EQ(cacheRows().count("Docs/big.bin"), 1u);
}

// On a version-4 portal a run that sent files ends its transfer with one
// closing commit (transaction 0, final marker 1), after the files' commits.
TEST_F(BackupRunTest, ARunThatSentFilesEndsWithOneClosingCommit) {
    writeFile(share + "/a.txt", "alpha");
    writeFile(share + "/b.txt", "beta");
    const int since = mPortal.mark();
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    const std::vector<JsonValue> commits = requests(250, since);
    ASSERT_FALSE(commits.empty());
    int closing = 0;
    for (const JsonValue& commit : commits) closing += commit["tx"].asInt() == 0 && commit["final"].asInt() == 1;
    EXPECT_EQ(closing, 1);
    EXPECT_EQ(commits.back()["tx"].asInt(), 0);
    EXPECT_EQ(commits.back()["final"].asInt(), 1);
}

// A refused closing commit fails the run by its code instead of being
// sent again and again while the run waits.
TEST_F(BackupRunTest, ARefusedClosingCommitEndsTheRunByItsCode) {
    writeFile(share + "/a.txt", "alpha");
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    writeFile(share + "/a.txt", "alpha, longer");
    int since = mPortal.mark();
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    // The same change again: its commits come in the same order, the closing one last.
    const int commits = static_cast<int>(requests(250, since).size());
    writeFile(share + "/a.txt", "alpha, longer still");
    mPortal.command({{"cmd", "cloudfs_error"}, {"msg_type", 250}, {"occurrence", commits}, {"code", 5},
                     {"text", "Refused"}});
    since = mPortal.mark();
    EXPECT_EQ(run(), RS_SYNC_FAILED);
    EXPECT_EQ(mProgress.mRC, 1);
    EXPECT_EQ(static_cast<int>(requests(250, since).size()), commits);
}

// Cache rows without a local entry leave in requests of at most 1001.
TEST_F(BackupRunTest, DeletionsGoInBatchesOfAtMost1001) {
    writeFile(share + "/keep.txt", "kept");
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    CloudCacheDB* cache = mCaches->getCloudCacheByVolName("vol");
    cache->beginTransaction();
    for (int i = 0; i < 2500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "old%05d.txt", i);
        cache->insertFileCloudData("Docs", name, 1, "", "x", 1);
    }
    cache->commitTransaction();

    const int since = mPortal.mark();
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    std::vector<size_t> sizes;
    for (const JsonValue& request : requests(190, since)) sizes.push_back(request["entries"].asArray().size());
    EXPECT_EQ(sizes, (std::vector<size_t>{1001, 1001, 498}));
    ASSERT_FALSE(mProgress.deletedTexts.empty());
    EXPECT_EQ(mProgress.deletedTexts.back(), "Cleaning deleted files : 2500 files");
    EXPECT_EQ(cacheRows(), (std::set<std::string>{"Docs/keep.txt"}));
}

// A deletion the portal refuses keeps its cache row, so the next run sends
// it again.
TEST_F(BackupRunTest, ARefusedDeletionKeepsItsRowForTheNextRun) {
    writeFile(share + "/a.txt", "alpha");
    writeFile(share + "/b.txt", "beta");
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    ASSERT_EQ(0, ::unlink((share + "/b.txt").c_str()));
    mPortal.command({{"cmd", "cloudfs_error"}, {"msg_type", 190}, {"code", 5}, {"text", "Refused"}});
    EXPECT_EQ(run(), RS_SYNC_FAILED);
    EXPECT_EQ(cacheRows().count("Docs/b.txt"), 1u);
    const int since = mPortal.mark();
    mProgress.mStatus = RS_SYNC_OK;
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    EXPECT_EQ(requests(190, since).size(), 1u);
    EXPECT_EQ(cacheRows().count("Docs/b.txt"), 0u);
}

// The link drops after some block puts: the run waits for the portal,
// resumes the transfer on a new link without scanning again, and every file
// arrives.
TEST_F(BackupRunTest, ALinkDroppedMidRunIsWaitedOutAndTheRunResumesWithoutANewScan) {
    for (int i = 0; i < 4; ++i) writeFile(share + "/big" + std::to_string(i) + ".bin", std::string(400000, 'a' + i));
    mPortal.command({{"cmd", "cloudfs_drop"}, {"msg_type", 30}, {"occurrence", 3}});
    int polls = 0;
    mConnection.onPoll = [&] {
        if (++polls > 1) return true;
        // Down at the first look; the new link's news follows.
        mLink->reconnect();
        mConnection.changed();
        return false;
    };
    ASSERT_EQ(run(), RS_SYNC_OK) << mErrorText;
    // A second thread may notice the same loss and look once more.
    EXPECT_GE(polls, 2);
    EXPECT_EQ(mProgress.scans, 1);
    // A file cut off by the loss is sent again, not counted as failed.
    EXPECT_EQ(failedFiles, 0u);
    EXPECT_EQ(stored(), (std::set<std::string>{"Docs", "Docs/big0.bin", "Docs/big1.bin", "Docs/big2.bin",
                                                "Docs/big3.bin"}));
}

// A cancel that lands after the upload thread checked the run's status,
// before it marks the run as backing up again, still ends the run as the
// user's instead of being wiped out by that mark.
TEST_F(BackupRunTest, ACancelBetweenTheStatusCheckAndTheNextUploadHolds) {
    for (int i = 0; i < 3; ++i) writeFile(share + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    StopKeeping progress;
    progress.cancelAtReset = true;
    EXPECT_EQ(run(progress), RS_SYNC_CANCELLED) << mErrorText;
    EXPECT_FALSE(progress.cancelAtReset) << "no upload marked the run";
    EXPECT_EQ(progress.getSyncStatus(), RS_SYNC_CANCELLED);
    EXPECT_EQ(progress.mRC, RC_WARNINGS);
}

// A file the upload thread takes just as the run fails elsewhere (its link
// lost) is not sent, but stays listed for the resumed run.
TEST_F(BackupRunTest, AFileTakenAsTheRunFailsStaysListedForTheResumedRun) {
    writeFile(share + "/a.txt", "alpha");
    Upload upload(*this, &mProgress);
    CloudTransaction& transaction = upload.transaction;
    BackupThreadManager& manager = upload.manager;
    CloudFile record;
    std::string line = "Docs/a.txt";
    ASSERT_TRUE(transaction.createCloudFile(line, record, false));
    mProgress.mStatus = RS_SYNC_FAILED;
    EXPECT_EQ(transaction.sendFileToCloud(&manager, record, line), RS_SYNC_FAILED);
    std::map<int, UploadFileData> listed;
    mSync->getUploadFileList(listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->second.name, "Docs/a.txt");
}

// How one file's upload ends by the kind of failure: a lost link, a stop, a
// refusal of the portal (up to 999) or of the transaction (1001) and any
// failure that is no Exception end the thread's loop; other failures fail
// the file and the run goes on.
TEST_F(BackupRunTest, AFilesFailureEndsTheFileOrTheLoopByItsKind) {
    const struct {
        const char* name;
        std::function<void()> raise;
        const char* thrown;  // the message of what leaves, or null when the run goes on
        const char* reported;  // null: the file is not reported
    } cases[] = {
        {"lost link", [] { throw IOException("link lost"); }, "Failed uploading file", nullptr},
        {"portal error", [] { throw MsgException(5, "refused"); }, "refused", "a.txt:3:refused"},
        {"invalid transaction", [] { throw MsgException(1001, "again"); }, "again", nullptr},
        {"file refused", [] { throw MsgException(1500, "not this one"); }, nullptr, "a.txt:3:not this one"},
        {"stop", [] { throw CancelRequetException("stop"); }, "stop", nullptr},
        {"agent failure", [] { throw Exception("bad"); }, nullptr, "a.txt:3:bad"},
        {"permanent", [] { throw PermanentBackupFailureEx(1004, "gone", ""); }, nullptr, "a.txt:3:gone"},
        {"lock", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
         "", "a.txt:3:Internal error - locking problem"},
        {"other", [] { throw std::runtime_error("x"); }, "", "a.txt:3:Internal error - general exception"},
    };
    writeFile(share + "/a.txt", "alpha");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Throwing progress;
        Upload upload(*this, &progress);
        CloudTransaction& transaction = upload.transaction;
        BackupThreadManager& manager = upload.manager;
        CloudFile record;
        std::string line = "Docs/a.txt";
        ASSERT_TRUE(transaction.createCloudFile(line, record, false));
        progress.raise = c.raise;
        std::string thrown = "(none)";
        try {
            EXPECT_EQ(transaction.sendFileToCloud(&manager, record, line), RS_SYNC_OK);
        } catch (const Exception& e) {
            thrown = e.getMessage();
        } catch (...) {
            thrown = "";
        }
        EXPECT_EQ(thrown, c.thrown ? c.thrown : "(none)");
        EXPECT_EQ(progress.ended, c.reported ? std::vector<std::string>{c.reported} : std::vector<std::string>{});
        EXPECT_EQ(manager.getFailedFiles(), c.thrown ? 0u : 1u);
    }
}

// How the upload thread ends the run by the kind of failure that ended its
// loop: a portal error (up to 999) as the portal's, anything else as the
// agent's, with the failure's text or a fixed one for what is no Exception.
TEST_F(BackupRunTest, TheUploadThreadEndsTheRunByTheKindOfItsFailure) {
    const struct {
        const char* name;
        std::function<void()> raise;
        const char* text;
        int rc;
    } cases[] = {
        {"lost link", [] { throw IOException("link lost"); }, "link lost", 2},
        {"portal error", [] { throw MsgException(5, "refused"); }, "refused", 1},
        {"file refused", [] { throw MsgException(1500, "not this one"); }, "not this one", 2},
        {"stop", [] { throw CancelRequetException("stop"); }, "stop", 2},
        {"agent failure", [] { throw Exception("bad"); }, "bad", 2},
        {"lock", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
         "boost lock error", 2},
        {"other", [] { throw std::runtime_error("x"); }, "unknown error", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Throwing progress;
        Upload upload(*this, &progress);
        CloudTransaction& transaction = upload.transaction;
        BackupThreadManager& manager = upload.manager;
        progress.raise = c.raise;
        transaction.threadUploadFiles(&manager);
        EXPECT_EQ(manager.getStatus(), RS_SYNC_FAILED);
        EXPECT_EQ(manager.getErrorText(), c.text);
        EXPECT_EQ(progress.mRC, c.rc);
    }
}

}  // namespace

namespace {

// How a refused file transaction ends the run: a portal error (up to 999)
// ends it with the portal's result code, any other code as transient; the
// file is reported failed either way.
TEST_F(BackupRunTest, RefusedFileTransactionsEndTheRunByTheirCode) {
    struct Case {
        int code;
        eRSSyncStatus status;
        int rc;
    } cases[] = {
        {5, RS_SYNC_FAILED, 1},
        {1500, RS_SYNC_FAILED, 2},
    };
    int round = 0;
    for (const Case& c : cases) {
        mProgress.mStatus = RS_SYNC_OK;
        mProgress.mRC = 0;
        mProgress.ended.clear();
        // Another size each round, so the change is seen within the same second.
        writeFile(share + "/a.txt", std::string(10 + ++round, 'a'));
        mPortal.command({{"cmd", "cloudfs_error"}, {"msg_type", 65}, {"code", c.code}, {"text", "Refused"}});
        EXPECT_EQ(run(), c.status) << c.code;
        EXPECT_EQ(mProgress.mRC, c.rc) << c.code;
        EXPECT_NE(std::find(mProgress.ended.begin(), mProgress.ended.end(), "a.txt:3"), mProgress.ended.end())
            << c.code;
    }
}

}  // namespace
