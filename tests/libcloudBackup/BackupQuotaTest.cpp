// The backup quota calculation: the walk's exact figures and its reports,
// a stop, a failed application listing, the background task while it runs,
// and the module's start of the quota thread from a status read and its
// idle tick, on the fake clock.
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/AuthZAccess.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/backup/BackupQuotaTask.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "common/UptimeWait.h"
#include "tests/support/Eventually.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace syncmoduletest;
using selection_tree::dir;
using selection_tree::leaf;

namespace {

struct Figures {
    int files = 0;
    long long bytes = 0;
};

// A tree of small files, symbolic links and folders; the figures a walk
// must find (files and links, with their own sizes).
Figures makeTree(const std::string& root, int files) {
    Figures expected;
    ::mkdir(root.c_str(), 0755);
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / 100);
        ::mkdir(folder.c_str(), 0755);
        const std::string path = folder + "/f" + std::to_string(i);
        if (i % 50 == 7) {
            const std::string target = "f" + std::to_string(i - 1);
            if (::symlink(target.c_str(), path.c_str()) != 0) continue;
        } else {
            FILE* out = std::fopen(path.c_str(), "w");
            if (!out) continue;
            std::fwrite("0123456789", 1, static_cast<size_t>(i % 11), out);
            std::fclose(out);
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        ++expected.files;
        expected.bytes += st.st_size;
    }
    return expected;
}

// The task with its walk's reports recorded; a hook runs at each one.
class RecordingQuotaTask : public BackupQuotaTask {
public:
    using BackupQuotaTask::BackupQuotaTask;
    std::vector<Figures> reports;
    std::function<void()> onReport;

protected:
    int report(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status) override {
        if (status == 6) {
            reports.push_back({files, bytes});
            if (onReport) onReport();
        }
        return BackupQuotaTask::report(text, files, bytes, status);
    }
};

// A storage layer whose application listing is refused.
class RefusingStorage : public BackupStorageIface {
public:
    std::unique_ptr<BackupStorageIface> clone() const override { return std::make_unique<RefusingStorage>(); }
    void set(const Settings&) override {}
    void prepareForBackup(const std::vector<Volume>&, DataSet, DataSet, Callback*) override {}
    void listAppFiles(DataSet, DataSet, Callback* callback) override {
        callback->storageAborted("no applications here", false, false);
    }
    void clearListAppFiles(bool) override { ADD_FAILURE() << "nothing was listed"; }
    void clearStorage(bool) override {}
    void prepareForRestore(DataSet, Callback*, const std::string&, bool) override {}
    void getAdditionalFiles(DataSet& out) override { out = DataSet(DataSet::LIST); }
    void getStorageExcludeFiles(DataSet& out) override { out = DataSet(DataSet::LIST); }
    bool verifyAppBackupSet(DataSet, bool, std::string&) override { return true; }
    void getStatus(std::string& text, int& percentage, DataSet& result, int) override {
        text = "listing";
        percentage = 0;
        result = DataSet::NullDataSet;
    }
    NetworkSharesHandler* getNetworkSharesHandler() override { return nullptr; }
};

// What a storage layer that keeps its answers saw: the callback to answer
// through once the test wants, and the status reads of the wait.
struct HeldAnswer {
    // Once only: the run may be gone after it.
    void abort() {
        if (BackupStorageIface::Callback* held = callback.exchange(nullptr)) held->storageAborted("", false, false);
    }
    std::atomic<BackupStorageIface::Callback*> callback{nullptr};
    std::atomic<int> statusReads{0};
};

// Aborts on every way out of a test, so that a failed check does not leave
// the run waiting for an answer.
class AbortOnExit {
public:
    explicit AbortOnExit(HeldAnswer& held) : mHeld(held) {}
    ~AbortOnExit() { mHeld.abort(); }
    AbortOnExit(const AbortOnExit&) = delete;
    AbortOnExit& operator=(const AbortOnExit&) = delete;

private:
    HeldAnswer& mHeld;
};

// Its clones (the quota task keeps one) share the record.
class SilentStorage : public RefusingStorage {
public:
    explicit SilentStorage(HeldAnswer& held) : mHeld(held) {}
    std::unique_ptr<BackupStorageIface> clone() const override { return std::make_unique<SilentStorage>(mHeld); }
    void listAppFiles(DataSet, DataSet, Callback* callback) override { mHeld.callback = callback; }
    void getStatus(std::string& text, int& percentage, DataSet& result, int spare) override {
        RefusingStorage::getStatus(text, percentage, result, spare);
        ++mHeld.statusReads;
    }

private:
    HeldAnswer& mHeld;
};

DataSet selectShares(std::initializer_list<const char*> shares) {
    DataSet root = dir("root", false);
    for (const char* share : shares) root.get("children").add(leaf(share, true), -1, true);
    return root;
}

// The walk reads through the access check, as the user root.
class ReadingAsRoot {
public:
    ReadingAsRoot() { AuthZAccess::instance()->setAuthzClientContext("root"); }
    ~ReadingAsRoot() { AuthZAccess::instance()->setAuthzClientContext(""); }
};

class BackupQuotaTest : public SyncModuleFixture {
protected:
    ReadingAsRoot reader;
    std::unique_ptr<CloudTransaction> transaction(std::initializer_list<const char*> shares) {
        ShareMap map;
        for (const char* share : shares) map[share] = ShareData{files / share, "vol"};
        return std::make_unique<CloudTransaction>(
            nullptr, TransactionShares{map, VolumeMap{{"vol", files.path()}}, nullptr, false},
            SelectionTrees{selectShares(shares), DataSet::NullDataSet}, nullptr, nullptr, true, false, nullptr);
    }
};

TEST_F(BackupQuotaTest, TheWalkCountsFilesAndLinksExactlyInReportsOfAtMost1001) {
    const Figures expected = makeTree(files / "A", 2500);
    std::unique_ptr<CloudTransaction> run = transaction({"A"});
    RecordingQuotaTask task(nullptr, nullptr);
    task.setRunning(true);
    task.calcQuota(run.get(), DataSet::NullDataSet, DataSet::NullDataSet);
    task.setRunning(false);

    EXPECT_EQ(expected.files, task.data().totalFiles.load());
    EXPECT_EQ(expected.bytes, task.data().totalSize.load());
    EXPECT_EQ(TASK_STATUS_COMPLETED, task.data().taskStatus.load());
    ASSERT_GE(task.reports.size(), 4u);
    Figures sum;
    for (size_t i = 0; i < task.reports.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(task.reports[i].files, 1001) << i;
        }
        sum.files += task.reports[i].files;
        sum.bytes += task.reports[i].bytes;
    }
    EXPECT_EQ(expected.files, sum.files);
    EXPECT_EQ(expected.bytes, sum.bytes);
    // On the stopped clock only the file count paces the reports.
    EXPECT_EQ(1001, task.reports[1].files);
    EXPECT_NE(0, task.data().lastEndTime.load());
}

TEST_F(BackupQuotaTest, AStopEndsCompletedWithThePartialFigures) {
    makeTree(files / "A", 2500);
    makeTree(files / "B", 2500);
    std::unique_ptr<CloudTransaction> run = transaction({"A", "B"});
    RecordingQuotaTask task(nullptr, nullptr);
    task.setRunning(true);
    // Stopped at the second report, in the middle of the first share.
    task.onReport = [&] {
        if (task.reports.size() == 2) task.termCalcQuota();
    };
    task.calcQuota(run.get(), DataSet::NullDataSet, DataSet::NullDataSet);
    task.setRunning(false);

    EXPECT_EQ(TASK_STATUS_COMPLETED, task.data().taskStatus.load());
    Figures sum;
    for (const Figures& r : task.reports) sum.files += r.files;
    EXPECT_EQ(sum.files, task.data().totalFiles.load());
    // The first share stopped after its second report; the second one at
    // its first at the latest.
    EXPECT_LE(task.data().totalFiles.load(), task.reports[0].files + task.reports[1].files + 1001);
    EXPECT_LT(task.data().totalFiles.load(), 2500);
    EXPECT_EQ(RS_SYNC_CANCELLED, task.data().runStatus.load());
}

TEST_F(BackupQuotaTest, AFailedApplicationListingLeavesTheTreesAndStillCounts) {
    const Figures expected = makeTree(files / "A", 300);
    std::unique_ptr<CloudTransaction> run = transaction({"A"});
    const std::string before = DataSet::toXML(run->getSelection());
    RefusingStorage storage;
    RecordingQuotaTask task(nullptr, &storage);
    task.setRunning(true);
    task.calcQuota(run.get(), DataSet::NullDataSet, DataSet::NullDataSet);
    task.setRunning(false);
    EXPECT_EQ(before, DataSet::toXML(run->getSelection()));
    EXPECT_EQ(expected.files, task.data().totalFiles.load());
}

// While the storage lists the applications its status is read once a
// second of uptime; its answer ends the wait.
TEST_F(BackupQuotaTest, TheListingIsWaitedForASecondOfUptimeAtATime) {
    const Figures expected = makeTree(files / "A", 5);
    std::unique_ptr<CloudTransaction> run = transaction({"A"});
    HeldAnswer storage;
    SilentStorage silent(storage);
    RecordingQuotaTask task(nullptr, &silent);
    task.setRunning(true);
    std::future<void> counted = std::async(std::launch::async, [&] {
        task.calcQuota(run.get(), DataSet::NullDataSet, DataSet::NullDataSet);
    });
    AbortOnExit answered(storage);
    for (int reads = 1; reads <= 2; ++reads) {
        ASSERT_TRUE(agenttest::eventually([&] {
            return storage.statusReads == reads && rs_uptime_waiters_settled(1);
        })) << "no pause on the clock after status read " << reads;
        if (reads == 2) break;
        clock.advanceMs(999);
        ASSERT_TRUE(FakeClock::seenByPauses(1));
        EXPECT_EQ(1, storage.statusReads.load()) << "read again before a second had passed";
        clock.advanceMs(1);
    }
    storage.abort();
    counted.get();
    task.setRunning(false);
    EXPECT_EQ(2, storage.statusReads.load());
    EXPECT_EQ(expected.files, task.data().totalFiles.load());
}

TEST_F(BackupQuotaTest, TheCalculationIsABackgroundTaskWhileItRuns) {
    makeTree(files / "A", 50);
    std::unique_ptr<CloudTransaction> run = transaction({"A"});
    RecordingQuotaTask task(nullptr, nullptr);
    DataSet seen;
    task.onReport = [&] {
        if (seen == DataSet::NullDataSet) seen = BgTaskMgr::instance()->GetTaskDataSet(task.data().bgTaskId);
    };
    task.setRunning(true);
    task.calcQuota(run.get(), DataSet::NullDataSet, DataSet::NullDataSet);
    task.setRunning(false);
    ASSERT_NE(DataSet::NullDataSet, seen);
    EXPECT_STREQ("Calculate backup quota", seen.get("name").value(""));
    EXPECT_STREQ("running", seen.get("status").value(""));
    EXPECT_EQ(0, task.data().bgTaskId.load());
}

// ---- The module's quota thread

class QuotaModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet value) override {
        SyncModule::apply(db, tx, path, value);
    }
    void setShare(const std::string& name, const std::string& path, const std::string& volumeRoot) {
        std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
        mShareMap[name] = ShareData{path, "vol"};
        mShareList.push_back(name);
        mVolumeMap["vol"] = volumeRoot;
        mBackupMapsUpdated = true;
    }
};

class QuotaModuleTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        module = std::make_unique<QuotaModule>(database.db, true);
        startDatabase();
        expected = makeTree(files / "Data", 120);
        static_cast<QuotaModule&>(*module).setShare("Data", files / "Data", files.path());
        DataSet services = database.db->get("/defaults/ServicesSettings/", nullptr, false, false);
        services.setAttribute("deviceName", DataSet("quota-device"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", services));
        DataSet set(DataSet::OBJ, "BackupSet");
        set.setAttribute("name", DataSet("Data"));
        set.setAttribute("isEnabled", DataSet(true));
        set.setAttribute("directoryTree", selectShares({"Data"}));
        DataSet sets(DataSet::LIST, "name");
        sets.add(set);
        DataSet policy(DataSet::OBJ, "BackupPolicy");
        policy.setAttribute("includeSets", sets);
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/backupPolicy", policy));
        module->setBackupConfStatus(3);
    }
    BackupQuotaTask& task() { return *module->getQuotaTask(); }
    ReadingAsRoot reader;
    // Ticks until the quota thread has ended.
    bool waitEnded() {
        return agenttest::eventually(
            [&] {
                loop();
                return !task().isRunning() && task().data().taskStatus != TASK_STATUS_RUNNING &&
                       task().data().lastEndTime != 0;
            },
            60000);
    }
    Figures expected;
};

TEST_F(QuotaModuleTest, AStatusReadMarksAndTheNextTickCounts) {
    // The changed selection has asked for a count already; a read keeps the mark.
    EXPECT_TRUE(module->isQuotaRequested());
    read("/proc/backup/quotaData");
    EXPECT_TRUE(module->isQuotaRequested());
    pass(1);
    EXPECT_FALSE(module->isQuotaRequested());
    ASSERT_TRUE(waitEnded());
    const DataSet quota = read("/proc/backup/quotaData");
    EXPECT_STREQ("completed", quota.get("status").value(""));
    EXPECT_EQ(std::to_string(expected.files), quota.get("filesNum").value(""));
    EXPECT_EQ(std::to_string(expected.bytes), quota.get("filesSize").value(""));

    // 900 seconds after the end nothing starts; one more second later one does.
    clock.advance(900);
    read("/proc/backup/quotaData");
    EXPECT_FALSE(module->isQuotaRequested());
    clock.advance(1);
    read("/proc/backup/quotaData");
    EXPECT_TRUE(module->isQuotaRequested());
    pass(1);
    EXPECT_FALSE(module->isQuotaRequested());
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(expected.files, task().data().totalFiles.load());
}

TEST_F(QuotaModuleTest, ASecondRequestStopsTheRunningCalculationFirst) {
    // A calculation under way, as its thread marks it.
    task().setRunning(true);
    module->runCalcQuota();
    EXPECT_EQ(TASK_STATUS_STOPPED, task().data().taskStatus.load());
    EXPECT_EQ(RS_SYNC_CANCELLED, task().data().runStatus.load());
    // No second thread while one runs: the mark waits.
    pass(1);
    EXPECT_TRUE(module->isQuotaRequested());
    task().setRunning(false);
    pass(1);
    EXPECT_FALSE(module->isQuotaRequested());
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(expected.files, task().data().totalFiles.load());
}

}  // namespace
