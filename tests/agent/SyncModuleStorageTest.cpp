// The cloud backup module's storage exchange with this platform's storage
// and the user's real scripts: the volumes a run asks for, aborts, a stop
// while a script runs and the release the next run waits out.
#include "agent/localBackup/LinuxBackupStorage.h"

#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"
#include "common/UptimeWait.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/backupSets/BackupUtils.h"
#include "tests/agent/StorageScriptsFixture.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// This platform's storage, recording the volumes each preparation asks for.
class RecordingStorage : public BackupStorageIface {
public:
    // The inner storage gets the real scripts folder, so preparing and releasing run the test's
    // scripts.
    RecordingStorage(NetworkSharesHandler* shares, const std::string& scripts) : mInner(nullptr, shares, scripts) {}

    // A clone is a plain inner storage: what it prepares is not recorded.
    std::unique_ptr<BackupStorageIface> clone() const override { return mInner.clone(); }
    void set(const Settings& settings) override { mInner.set(settings); }
    // Each call adds one text of path=name pairs joined by commas, such as
    // /vol/a=/vol/a,/vol/c=/vol/c. A call without volumes adds an empty text, which is different
    // from no call at all. The lock is let go before the inner call, so prepared() can be read
    // while a preparation runs.
    void prepareForBackup(const std::vector<Volume>& volumes, DataSet appTree, DataSet selection,
                          Callback* callback) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            std::string text;
            for (const Volume& volume : volumes) text += (text.empty() ? "" : ",") + volume.mPath + "=" + volume.mName;
            mPrepared.push_back(text);
        }
        mInner.prepareForBackup(volumes, appTree, selection, callback);
    }
    // Selection and tree stand in the opposite order from prepareForBackup. Both are DataSets, so
    // the compiler would not notice a swap.
    void listAppFiles(DataSet selection, DataSet appTree, Callback* callback) override {
        mInner.listAppFiles(selection, appTree, callback);
    }
    void clearListAppFiles(bool flag) override { mInner.clearListAppFiles(flag); }
    void clearStorage(bool keep) override { mInner.clearStorage(keep); }
    void prepareForRestore(DataSet tree, Callback* callback, const std::string& source, bool flag) override {
        mInner.prepareForRestore(tree, callback, source, flag);
    }
    void getAdditionalFiles(DataSet& out) override { mInner.getAdditionalFiles(out); }
    void getStorageExcludeFiles(DataSet& out) override { mInner.getStorageExcludeFiles(out); }
    bool verifyAppBackupSet(DataSet selection, bool xattrs, std::string& error) override {
        return mInner.verifyAppBackupSet(selection, xattrs, error);
    }
    void getStatus(std::string& text, int& percentage, DataSet& result, int spare) override {
        mInner.getStatus(text, percentage, result, spare);
    }
    NetworkSharesHandler* getNetworkSharesHandler() override { return mInner.getNetworkSharesHandler(); }

    // Hands out a copy made under the lock, because a run may add to the list from another thread.
    std::vector<std::string> prepared() {
        std::lock_guard<std::mutex> lock(mLock);
        return mPrepared;
    }
    LinuxBackupStorage& inner() { return mInner; }

private:
    LinuxBackupStorage mInner;
    std::mutex mLock;
    std::vector<std::string> mPrepared;
};

// A run's progress record: keeps the storage texts and answers a stop once
// told to.
class StoppableProgress : public SyncProgCallback {
public:
    // The return value is the test's answer to the run: 0 lets it go on, RS_SYNC_CANCELLED ends
    // it. The text is kept with its status number in brackets, and the number of texts tells how
    // often the run asked.
    int updateTotal(const std::string& text, int, long long, E_BgTaskInternalStatus status) override {
        std::lock_guard<std::mutex> lock(mLock);
        texts.push_back(text + " (" + std::to_string(status) + ")");
        return stopWith;
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mLock);
        return texts;
    }
    // Atomic because the test sets it from the main loop while the run reads it on its own thread.
    std::atomic<int> stopWith{0};

private:
    std::mutex mLock;
    std::vector<std::string> texts;
};

// The test's thread runs the main loop while snapshot() has createSnapshot on a second one.
// Between them the files started, block and go steer the pre-backup script, so a test can act at a
// known point of the preparation.
class SyncModuleStorageTest : public agenttest::StorageScriptsFixture {
protected:
    void SetUp() override {
        StorageScriptsFixture::SetUp();
        auto recording = std::make_unique<RecordingStorage>(&networkShares, scripts());
        // The module takes ownership in the next statement. This plain pointer is for looking at
        // the recorded calls and is valid only as long as the module lives.
        storage = recording.get();
        module = std::make_unique<SyncModule>(SyncModuleCollaborators{db}, std::move(recording),
                                              SyncModuleSettings{dbDir() + "/db.xml", dbDir(), true});
        start();
        ShareMap shares = {{"a", ShareData{"/shares/a", "/vol/a"}}, {"b", ShareData{"/shares/b", "/vol/b"}},
                           {"c", ShareData{"/shares/c", "/vol/c"}}};
        // Each volume is mapped to itself, which is why the expected texts read /vol/a=/vol/a.
        module->updateBackupMaps({{"/vol/a", "/vol/a"}, {"/vol/b", "/vol/b"}, {"/vol/c", "/vol/c"}}, shares,
                                 DataSet(DataSet::LIST, "name"));
    }
    void TearDown() override {
        // The module owns the storage, which holds a pointer to networkShares and uses the
        // fixture's scripts, so it goes before the fixture is taken down.
        module.reset();
        StorageScriptsFixture::TearDown();
    }

    // Steps that log themselves, the pre-backup step waiting for "go" once
    // "block" exists.
    void loggingScripts() {
        // The script notes its step, then creates started, so a test that sees started knows that
        // pre is in the log. It waits only while block exists and go does not. Since go is never
        // removed, it also lets later runs through without a pause.
        script("pre-backup", "echo pre >> '" + file("steps") + "'; touch '" + file("started") +
                                 "'; while [ -e '" + file("block") + "' ] && [ ! -e '" + file("go") +
                                 "' ]; do sleep 0.1; done");
        script("post-backup", "echo post >> '" + file("steps") + "'");
    }

    // createSnapshot on a thread of its own while the main loop runs until
    // it returns; -1 when it did not within the bound.
    int snapshot(DataSet include, SyncProgCallback* progress, const std::function<void()>& duringWait = nullptr,
                 DataSet* excludeOut = nullptr) {
        // Set after result, so once the main loop sees it the result is complete.
        std::atomic<bool> done{false};
        int result = -1;
        DataSet exclude = DataSet::NullDataSet;
        std::thread worker([&] {
            DataSet apps = DataSet::NullDataSet;
            DataSet external = DataSet::NullDataSet;
            FilterRulesVec rules;
            result = module->createSnapshot(include, exclude, apps, external, progress, rules);
            done = true;
        });
        const bool ended = runLoopUntil(
            [&] {
                // Called on the main loop's thread at every check, perhaps many times, so the
                // callbacks keep a flag or phase or do something that may be repeated.
                if (duringWait) duringWait();
                return done.load();
            },
            120s);
        // A run that overstays its time has to be told to stop first; otherwise the join would
        // wait for it without end.
        if (!ended) module->setTerminateNow();
        worker.join();
        // The worker writes this tree, so it is read only after the join.
        if (excludeOut) *excludeOut = exclude;
        return ended ? result : -1;
    }
    // A release goes on after deleteSnapshot returned, or after a stopped run did, so the loop has
    // to run until the state arrives.
    bool stateBecomes(int state) {
        return runLoopUntil([&] { return module->getStorageIfaceState() == state; }, 120s);
    }
    std::string steps() { return agenttest::readAll(file("steps")); }

    // A tree in one line: name[children...], included "+".
    static std::string treeText(DataSet node) {
        // A null tree reads null, a node without a children attribute has no brackets, and an
        // empty list of children gives an empty pair. An included folder nfs below mnt reads
        // mnt[nfs+].
        if (node == DataSet::NullDataSet) return "null";
        std::string text = node.get("name").value("");
        if (node.getBoolValueIfExist("isIncluded", false)) text += "+";
        DataSet children = SyncModule::memberOf(node, "children");
        if (children == DataSet::NullDataSet) return text;
        std::string inner;
        for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it)
            inner += (inner.empty() ? "" : ",") + treeText(*it);
        return text + "[" + inner + "]";
    }
    // With withChildren false the attribute is left out altogether, which is not the same as an
    // empty list; the children argument is then ignored.
    static DataSet tree(bool rootIncluded, const std::vector<DataSet>& children, bool withChildren) {
        DataSet root(DataSet::OBJ, "DirEntry");
        root.setAttribute("name", DataSet("root"));
        root.setAttribute("isIncluded", DataSet(rootIncluded));
        if (!withChildren) return root;
        DataSet list(DataSet::LIST, "name", nullptr, true);
        for (const DataSet& child : children) list.add(child);
        root.setAttribute("children", list);
        return root;
    }
    // An entry that is not included but has a children list, even an empty one, stands for a
    // partly included share. Without the list it is simply not included.
    static DataSet entry(const char* name, bool included, bool withChildren = false) {
        DataSet node(DataSet::OBJ, "DirEntry");
        node.setAttribute("name", DataSet(name));
        node.setAttribute("isIncluded", DataSet(included));
        if (withChildren) node.setAttribute("children", DataSet(DataSet::LIST, "name", nullptr, true));
        return node;
    }

    // Declared before the module, because the storage inside the module keeps a pointer to it.
    NetworkSharesHandler networkShares;
    RecordingStorage* storage = nullptr;
    std::unique_ptr<SyncModule> module;
};

TEST_F(SyncModuleStorageTest, TheIncludeTreeNamesTheVolumesToPrepare) {
    const struct {
        const char* name;
        DataSet include;
        const char* volumes;
        int status;
    } cases[] = {
        {"an included root without children: every share", tree(true, {}, false), "/vol/a=/vol/a,/vol/b=/vol/b,/vol/c=/vol/c", 0},
        {"included and partly included shares, an unknown one skipped",
         tree(false, {entry("A", true), entry("b", false), entry("c", false, true), entry("z", true)}, true),
         "/vol/a=/vol/a,/vol/c=/vol/c", 0},
        {"nothing included: no volumes, and the abort that follows is no failure", tree(false, {}, false), "", 0},
    };
    // In the second case A finds share a despite the capital letter, b is neither included nor has
    // children and drops out, c counts because of its children list, and z has no share. That
    // leaves the volumes of a and c.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        EXPECT_EQ(c.status, snapshot(c.include, nullptr));
        // Even with no volumes the storage must have been asked; the recorded text is then empty.
        ASSERT_FALSE(storage->prepared().empty());
        EXPECT_EQ(c.volumes, storage->prepared().back());
        if (std::string(c.volumes).empty()) {
            EXPECT_EQ(SyncModule::State_StorageIfaceAborted, module->getStorageIfaceState());
        } else {
            ASSERT_EQ(SyncModule::State_StorageIfaceReady, module->getStorageIfaceState());
            // All cases share one module, so the storage must be cleared before the next one
            // begins.
            EXPECT_EQ(0, module->deleteSnapshot(true));
            EXPECT_TRUE(stateBecomes(SyncModule::State_StorageIfaceCleared));
        }
        // Only the name of the second case holds the word unknown, so the message must appear
        // there and in no other case.
        EXPECT_EQ(std::string(c.name).find("unknown") != std::string::npos,
                  trace.captured().find("The share 'z' was not found") != std::string::npos);
    }
}

TEST_F(SyncModuleStorageTest, NetworkMountsLeaveTheTreesThroughTheStoragesExclusions) {
    selection_tree::RootOnly logicalFS;
    BackupUtils::instance()->setLogicalFS(&logicalFS);
    // Of the two mounts only the nfs one may end up in the exclude tree. Its path /mnt/nfs becomes
    // root[root[mnt[nfs+]]], with the last folder alone marked as included.
    mTemp.writeFile("mounts", "/dev/sda1 / ext4 rw 0 0\nserver:/export /mnt/nfs nfs rw 0 0\n");
    Paths::setOverride(PathId::MountTable, mTemp / "mounts");
    networkShares.setExcludeNetworkShares(true);
    DataSet everything = db->construct("IncludeSet");
    everything.setAttribute("name", DataSet("Everything"));
    everything.setAttribute("directoryTree", tree(true, {}, false));
    DataSet sets(DataSet::LIST, "name");
    sets.add(everything);
    DataSet policy = db->construct("BackupPolicy");
    policy.setAttribute("includeSets", sets);
    ASSERT_TRUE(commitSet("/config/cloudbackup/backupPolicy", policy));
    EXPECT_EQ("root+", treeText(module->getIncludeTree()));
    EXPECT_EQ("root[root[mnt[nfs+]]]", treeText(module->getExcludeTree()));

    // A run's preparation folds them into the run's own trees.
    DataSet exclude;
    // The include tree comes from the policy this time, and the exclude tree starts out null, so
    // what it holds afterwards was put there by the run.
    EXPECT_EQ(0, snapshot(module->getIncludeTree(), nullptr, nullptr, &exclude));
    EXPECT_EQ("root[root[mnt[nfs+]]]", treeText(exclude));
    ASSERT_EQ(SyncModule::State_StorageIfaceReady, module->getStorageIfaceState());
    EXPECT_EQ(0, module->deleteSnapshot(true));
    EXPECT_TRUE(stateBecomes(SyncModule::State_StorageIfaceCleared));

    networkShares.setExcludeNetworkShares(false);
    ASSERT_TRUE(commitSet("/config/cloudbackup/isDisabled", DataSet(true)));
    EXPECT_EQ("root", treeText(module->getExcludeTree()));
    // The file system object lives on this test's stack, so the shared instance has to let go of
    // it before the test ends.
    BackupUtils::instance()->setLogicalFS(nullptr);
}

// The script's exit code travels all the way: 3 is the result of createSnapshot and is named again
// in the abort message.
TEST_F(SyncModuleStorageTest, AFailedPreBackupScriptFailsTheRun) {
    script("pre-backup", "exit 3");
    StoppableProgress progress;
    EXPECT_EQ(3, snapshot(tree(true, {}, false), &progress));
    EXPECT_EQ(SyncModule::State_StorageIfaceAborted, module->getStorageIfaceState());
    EXPECT_EQ("User defined pre-backup script failed. Exit code: 3", module->getStorageAbortMessage());
    EXPECT_EQ(0, module->deleteSnapshot(false)) << "nothing prepared, nothing to release";
}

TEST_F(SyncModuleStorageTest, AStopWhileTheScriptRunsLeavesAReleaseTheNextRunWaitsOut) {
    loggingScripts();
    std::ofstream(file("block")).close();
    StoppableProgress progress;
    const int stopped = snapshot(tree(true, {}, false), &progress, [&] {
        // Waits for started, so that the stop meets a script that is already running and not a run
        // that has yet to begin it.
        if (exists("started")) progress.stopWith = RS_SYNC_CANCELLED;
    });
    EXPECT_EQ(RS_SYNC_CANCELLED, stopped);
    // The script is still held by block at this point. The run has returned, but the storage
    // cannot be released until the script ends.
    EXPECT_EQ(SyncModule::State_StorageIfaceClearing, module->getStorageIfaceState());
    EXPECT_FALSE(progress.seen().empty()) << "the storage's text reaches the run";

    StoppableProgress next;
    std::atomic<bool> released{false};
    EXPECT_EQ(0, snapshot(tree(true, {}, false), &next, [&] {
        if (!released) {
            // go is created only from within the second run's wait, while the first script is
            // still held. Creating it before that run would let the release finish early, and
            // there might be nothing left to wait out.
            std::ofstream(file("go")).close();
            released = true;
        }
    }));
    EXPECT_EQ("pre\npost\npre\n", steps()) << "the second preparation began after the first release";
    EXPECT_EQ(SyncModule::State_StorageIfaceReady, module->getStorageIfaceState());
    EXPECT_EQ(0, module->deleteSnapshot(true));
    EXPECT_TRUE(stateBecomes(SyncModule::State_StorageIfaceCleared));
    EXPECT_EQ("pre\npost\npre\npost\n", steps());
}

// The storage is asked again each second of uptime while it prepares: the
// clock tests move, not the system's, paces the asking.
TEST_F(SyncModuleStorageTest, WhileTheStoragePreparesItIsAskedAgainEachSecondOfUptime) {
    loggingScripts();
    std::ofstream(file("block")).close();
    FakeClock clock;
    StoppableProgress progress;
    enum { Started, Asked, Stopping } phase = Started;
    size_t asked = 0;
    const int stopped = snapshot(tree(true, {}, false), &progress, [&] {
        // Moves the clock only once the run sits in its pause. An earlier step could be over
        // before the pause began and so not count towards it.
        if (phase == Started && exists("started") && rs_uptime_waiters() == 1) {
            asked = progress.seen().size();
            clock.advanceMs(999);
            // After 999 ms the pause must have looked at the clock and gone on waiting. Without
            // this check the equal count below could merely mean that the run had not looked yet.
            EXPECT_TRUE(FakeClock::seenByPauses(1)) << "asked again before a second passed";
            EXPECT_EQ(asked, progress.seen().size());
            // Completes the 1000 ms, so exactly one more question is due.
            clock.advanceMs(1);
            phase = Asked;
        } else if (phase == Asked && progress.seen().size() > asked) {
            // Set before the clock moves on, so the next question already gets the stop as its
            // answer.
            progress.stopWith = RS_SYNC_CANCELLED;
            clock.advance(1);
            phase = Stopping;
        }
    });
    EXPECT_EQ(RS_SYNC_CANCELLED, stopped);
    EXPECT_EQ(Stopping, phase);
    EXPECT_EQ(asked + 2, progress.seen().size()) << "once when the second passed, once more for the stop";
    // The script is still waiting in its loop; it has to end before the storage can be released.
    std::ofstream(file("go")).close();
    EXPECT_TRUE(stateBecomes(SyncModule::State_StorageIfaceCleared));
}

// With a null progress there is nobody to return a stop code, so the module's own flag has to end
// the wait. The result is the same as for a stop through the progress record, and the script's
// release still follows.
TEST_F(SyncModuleStorageTest, WithoutAProgressRecordTheModulesStopEndsTheWait) {
    loggingScripts();
    std::ofstream(file("block")).close();
    const int stopped = snapshot(tree(true, {}, false), nullptr, [&] {
        if (exists("started")) module->setTerminateNow();
    });
    EXPECT_EQ(RS_SYNC_CANCELLED, stopped);
    EXPECT_EQ(SyncModule::State_StorageIfaceClearing, module->getStorageIfaceState());
    std::ofstream(file("go")).close();
    EXPECT_TRUE(stateBecomes(SyncModule::State_StorageIfaceCleared));
    EXPECT_EQ("pre\npost\n", steps());
}

// Closing the module ends the run as a cancelled one, and the module still sees the storage
// through to its release.
TEST_F(SyncModuleStorageTest, AClosedModuleEndsTheWait) {
    loggingScripts();
    std::ofstream(file("block")).close();
    const int stopped = snapshot(tree(true, {}, false), nullptr, [&] {
        if (exists("started")) module->stop("Storage status changed");
    });
    EXPECT_EQ(RS_SYNC_CANCELLED, stopped);
    std::ofstream(file("go")).close();
    EXPECT_TRUE(stateBecomes(SyncModule::State_StorageIfaceCleared));
}

// Nothing was prepared, so the call succeeds at once without a release to wait for, and the
// storage is not asked for anything.
TEST_F(SyncModuleStorageTest, DeleteSnapshotReleasesOnlyAReadyStorage) {
    EXPECT_EQ(0, module->deleteSnapshot(true));
    EXPECT_EQ(SyncModule::State_StorageIfaceCleared, module->getStorageIfaceState());
    EXPECT_TRUE(storage->prepared().empty());
}

}  // namespace
