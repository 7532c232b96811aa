// The engine's folder objects: local paths built from the portal's names
// and kept inside the sync root, the rebuild from the folders list, the
// path lookup with folders inside folders, shared references that outlive
// a rebuild, the knowledge entry points and the scan-on-change worker.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/Paths.h"
#include "libcloudBackup/syncCache/PinnedSubFolder.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/FolderPathMap.h"
#include "tests/support/Eventually.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

using namespace cloudsynctest;

namespace {

// Unlike a fixture that leaves the engine to each test, this one has it loaded and its cache open
// when a test begins, so the tests can create folder objects at once and look into the cache
// tables.
class CloudSyncFolderObjectsTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // Comes before the engine is made, so that the cache opened further down lies in the
        // test's folder.
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        makeEngine();
        load();
        DataSet services(DataSet::OBJ, "ServicesSettings");
        services.setAttribute("serverName", DataSet("portal"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services", services));
        // The sync root is stored before the file system update and the opening of the cache, so
        // both already find it in the configuration.
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/path", DataSet(root.c_str())));
        DataSet none;
        engine->updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
        engine->openCloudSyncDataBase();
        // Checked here because many tests below read or write cache tables and would fail in less
        // obvious ways without an open cache.
        ASSERT_TRUE(engine->isCacheOpen());
    }
    // The entries are cloned, so a list handed to the engine shares nothing with the entry a test
    // goes on changing or puts into another list.
    DataSet listOf(std::initializer_list<DataSet> entries) {
        DataSet list(DataSet::LIST, "id");
        for (const DataSet& e : entries) list.add(e.clone());
        return list;
    }
    // The extra fields are set last and so can replace one of the basic ones. The path is always
    // given outright, which keeps the shared name "F" from deciding where a folder lies.
    DataSet enabled(long long id, const std::string& local, Fields more = {}) {
        DataSet e = entry({{"id", DataSet(id)}, {"name", DataSet("F")}, {"isEnabled", DataSet(true)},
                           {"localFolder", DataSet(local.c_str())}});
        for (const auto& field : more) e.setAttribute(field.first, field.second);
        return e;
    }
    std::set<long long> foldersToDelete() {
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine->getSyncCacheInfo(), false);
        std::set<long long> ids;
        reader->getAllDeletedFolderIdsFromDB(ids);
        return ids;
    }

    std::string root;
};

// The last four rows try to leave the root or have no proper form: dots in the cumuloUrl, one
// without a leading slash, dots as the name, and an owner that climbs. None of them may yield a
// folder object.
TEST_F(CloudSyncFolderObjectsTest, ThePortalsNamesBuildAPathInsideTheSyncRoot) {
    struct Case {
        Fields fields;
        std::string expected;  // empty: no folder object
    } cases[] = {
        {{{"name", DataSet("X")}, {"cumuloUrl", DataSet("/Projects/X")}}, root + "/Projects/X"},
        {{{"name", DataSet("Docs")}, {"scope", DataSet("users")}, {"owner", DataSet("bob")}}, root + "/users/bob/Docs"},
        {{{"name", DataSet("S")}, {"scope", DataSet("shared with me")}, {"owner", DataSet("eve")}},
         root + "/shared with me/eve/S"},
        {{{"name", DataSet("P")}, {"scope", DataSet("private")}}, root + "/P"},
        {{{"name", DataSet("x")}, {"cumuloUrl", DataSet("/../x")}}, ""},
        {{{"name", DataSet("x")}, {"cumuloUrl", DataSet("Projects/x")}}, ""},
        {{{"name", DataSet("..")}, {"scope", DataSet("private")}}, ""},
        {{{"name", DataSet("D")}, {"scope", DataSet("users")}, {"owner", DataSet("../../etc")}}, ""},
    };
    long long id = 10;
    for (const Case& c : cases) {
        DataSet e = entry(c.fields);
        e.setAttribute("id", DataSet(++id));
        std::shared_ptr<FolderData> folder = engine->createFolderData(e);
        if (c.expected.empty()) {
            EXPECT_EQ(folder, nullptr) << engine->buildLocalFolder(e);
            // A refused entry must not be registered under its id either; a null return alone
            // would not show that.
            EXPECT_EQ(engine->getFolderData(id), nullptr);
            continue;
        }
        EXPECT_EQ(engine->buildLocalFolder(e), c.expected);
        ASSERT_NE(folder, nullptr) << c.expected;
        EXPECT_EQ(folder->getRealPath(), c.expected);
        EXPECT_EQ(engine->getFolderData(id), folder);
    }
    // "/../x" under the sync root would land at this place, so its absence shows that nothing was
    // made on disk before the refusal.
    EXPECT_FALSE(::access((temp / "x").c_str(), F_OK) == 0);
}

TEST_F(CloudSyncFolderObjectsTest, AMissingRootIsMadeForTheUserAloneOnlyWithoutRows) {
    // The root is given to another user, so the new directory's owner shows whether it was taken
    // over from the parent or is just the user running the test. Changing the owner needs the
    // privilege to do so.
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    std::shared_ptr<FolderData> folder = engine->createFolderData(enabled(1, root + "/New"));
    ASSERT_NE(folder, nullptr);
    struct stat st;
    ASSERT_EQ(::stat((root + "/New").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, which must be the owner's alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(foldersToDelete().count(1), 0u);
}

// Folders are told apart by object identity: the same pointer means kept, another one means
// rebuilt. The old references are held throughout, so a new object cannot happen to get the
// address of a freed one.
TEST_F(CloudSyncFolderObjectsTest, TheRebuildKeepsReplacesAndDropsFolders) {
    const std::string a = root + "/A";
    const std::string b = root + "/B";
    engine->createEnableFoldersMap(listOf({enabled(1, a), enabled(2, b)}));
    std::shared_ptr<FolderData> first = engine->getFolderData(1);
    std::shared_ptr<FolderData> second = engine->getFolderData(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    engine->createEnableFoldersMap(listOf({enabled(1, a), enabled(2, b)}));
    EXPECT_EQ(engine->getFolderData(1), first) << "unchanged";

    // New excludes alone do not cost the folder its object; they are changed on the existing one,
    // so references held elsewhere see them too.
    engine->createEnableFoldersMap(listOf({enabled(1, a, {{"excludeFolders", texts({"tmp"})}}), enabled(2, b)}));
    EXPECT_EQ(engine->getFolderData(1), first) << "excludes change in place";
    EXPECT_EQ(first->getExcludeFoldersList(), std::set<std::string>({"tmp"}));

    // With the flag set, the next rebuild replaces the folder although its id and path are the
    // same, and enters the id in the delete table.
    first->restartSyncFolder();
    engine->createEnableFoldersMap(listOf({enabled(1, a), enabled(2, b)}));
    EXPECT_NE(engine->getFolderData(1), first) << "restart flag";
    EXPECT_EQ(foldersToDelete().count(1), 1u);

    // A changed path is handled like a restart: a new object under the same id, with the id
    // entered in the delete table.
    engine->createEnableFoldersMap(listOf({enabled(1, a), enabled(2, root + "/B2")}));
    EXPECT_NE(engine->getFolderData(2), second) << "new path";
    EXPECT_EQ(foldersToDelete().count(2), 1u);
    EXPECT_EQ(engine->getFolderData(2)->getRealPath(), root + "/B2");

    // The entry stays in the list and is only switched off, which must drop the object just as a
    // missing entry would, while folder 1 is left alone.
    DataSet disabled = enabled(2, root + "/B2");
    disabled.setAttribute("isEnabled", DataSet(false));
    engine->createEnableFoldersMap(listOf({enabled(1, a), disabled}));
    EXPECT_EQ(engine->getFolderData(2), nullptr) << "disabled";
    EXPECT_NE(engine->getFolderData(1), nullptr);
    // A worker's reference outlives the rebuild that dropped its folder.
    EXPECT_EQ(second->getRealPath(), b);
}

// Other threads look folders up while a rebuild makes new folder objects:
// a folder the rebuild keeps, or has not replaced yet, is found all along.
TEST_F(CloudSyncFolderObjectsTest, FoldersAreFoundWhileARebuildMakesNewOnes) {
    const std::string a = root + "/A";
    const std::string b = root + "/B";
    const std::string b2 = root + "/B2";
    const std::string c = root + "/C";
    for (const std::string& dir : {a, b, b2, c}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const DataSet before = listOf({enabled(1, a), enabled(2, b)});
    // Compared with the first list, 1 is unchanged, 2 moves to another path and 3 is new, so one
    // rebuild has a folder to keep, one to replace and one to make.
    const DataSet after = listOf({enabled(1, a), enabled(2, b2), enabled(3, c)});
    engine->createEnableFoldersMap(before);
    std::shared_ptr<FolderData> replaced = engine->getFolderData(2);
    ASSERT_NE(replaced, nullptr);

    // Asked while folder 3 is being made.
    bool looked = false, looking = false, keptByPath = false;
    std::shared_ptr<FolderData> replacedById;
    // The hook lets the test look into the middle of a rebuild without a second thread or any
    // timing: it runs when the engine asks for folder 3's path. The lookups inside may ask for
    // physical paths themselves, so the looking flag stops the hook from entering itself, and
    // looked limits it to one pass.
    module.onPhysicalPath = [&](const std::string& path) {
        if (looking || looked || path != c) return;
        looking = true;
        long long id = 0;
        keptByPath = engine->getFolderID(a + "/x.txt", id) && id == 1;
        replacedById = engine->getFolderData(2);
        looked = true;
        looking = false;
    };
    engine->createEnableFoldersMap(after);
    // The hook refers to locals of this test, so it is taken away before they can go out of scope.
    module.onPhysicalPath = nullptr;

    // Had the hook never run, the results below would say nothing about the rebuild.
    ASSERT_TRUE(looked);
    EXPECT_TRUE(keptByPath) << "the kept folder by a path inside it";
    EXPECT_EQ(replacedById, replaced) << "the folder being replaced, by its id";
    EXPECT_NE(engine->getFolderData(2), replaced);
    EXPECT_EQ(engine->getFolderData(2)->getRealPath(), b2);
}

// What one report of a listener thread went through; outlives the listener.
struct ReportState {
    std::mutex mutex;
    std::condition_variable changed;
    // Set once the listener's thread has taken its reference to the folder; before that a test
    // could let the folder go too early.
    bool holding = false;
    bool released = false;
    bool reportEnded = false;
    // Set only by the listener's destructor when it runs on the listener's own thread, the very
    // case the test must rule out.
    bool endedOnOwnThread = false;

    // The flag changes under the mutex, so a waiter cannot miss it between its check and its
    // sleep. Flags are never cleared, which means a wait that starts late returns at once.
    void set(bool ReportState::*flag) {
        std::lock_guard<std::mutex> lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    void waitFor(bool ReportState::*flag) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return this->*flag; });
    }
    bool isSet(bool ReportState::*flag) {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*flag;
    }
};

// Reports into its folder from a thread of its own, as the platform
// listener does: the thread holds the folder until the report is released.
class ReportingListener : public FileChangeListener {
public:
    // The thread gets its own share of the state and no pointer to the listener, because it may
    // outlive the listener when that ends on this thread. The state member is declared before the
    // worker and so is ready when the lambda copies it.
    ReportingListener(CloudSync* engine, long long folderId, std::shared_ptr<ReportState> reportState)
        : state(std::move(reportState)), worker([engine, folderId, shared = state] {
              std::shared_ptr<FolderData> folder = engine->getFolderData(folderId);
              shared->set(&ReportState::holding);
              shared->waitFor(&ReportState::released);
              // Dropped before the end is reported: if this is the last reference, the folder and
              // its listener end right here, and the destructor has set its flag by the time a
              // test sees reportEnded.
              folder.reset();
              shared->set(&ReportState::reportEnded);
          }) {}
    ~ReportingListener() override {
        if (std::this_thread::get_id() != worker.get_id()) {
            stop();
            return;
        }
        // Joining here would wait for this very thread.
        state->set(&ReportState::endedOnOwnThread);
        // A thread object that is still joinable ends the whole program when destroyed, so the
        // thread is let go instead.
        worker.detach();
    }
    // The release comes first, since the thread waits for it and the join would otherwise never
    // return. Calling it again is harmless, as the destructor does after an earlier stop: the
    // thread is then no longer joinable.
    void stop() override {
        state->set(&ReportState::released);
        if (worker.joinable()) worker.join();
    }

private:
    std::shared_ptr<ReportState> state;
    std::thread worker;
};

// A folder the engine lets go while its listener reports into it has its
// listener stopped from the engine's side first, so that the folder never
// ends on the listener's own thread.
TEST_F(CloudSyncFolderObjectsTest, AFolderLetGoWhileItsListenerReportsNeverEndsOnThatThread) {
    // Each row lets folder 1 go by another road. The full stop is last, so no other row has to
    // work with an engine that was stopped.
    const struct {
        const char* how;
        std::function<void()> letGo;
    } cases[] = {
        {"dropped by the rebuild", [&] { engine->createEnableFoldersMap(listOf({enabled(2, root + "/B")})); }},
        {"all folders cleared", [&] { engine->generateClearSyncFoldersRequest(); }},
        {"sync stopped", [&] { engine->termSync("plain stop", true); }},
    };
    for (const auto& c : cases) {
        engine->createEnableFoldersMap(listOf({enabled(1, root + "/A")}));
        std::shared_ptr<FolderData> folder = engine->getFolderData(1);
        ASSERT_NE(folder, nullptr) << c.how;
        auto state = std::make_shared<ReportState>();
        folder->setFileChangeListener(nullptr, std::make_unique<ReportingListener>(engine.get(), 1, state));
        // From here on the thread surely holds the folder. With the test's own reference dropped
        // next, just the engine and the thread are left as holders.
        state->waitFor(&ReportState::holding);
        folder.reset();

        c.letGo();
        EXPECT_EQ(engine->getFolderData(1), nullptr) << c.how;
        // Changes nothing if the engine has stopped the listener already. If it has not, this lets
        // the thread drop the last reference, the folder ends there, and the check below fails
        // instead of the test hanging.
        state->set(&ReportState::released);
        state->waitFor(&ReportState::reportEnded);
        EXPECT_FALSE(state->isSet(&ReportState::endedOnOwnThread)) << c.how;
    }
}

// A path inside both folders belongs to the inner one, so "/A/B/x/y.txt" gives 2 and "/A/y.txt"
// gives 1. "/Ab" merely starts with the same letters, the sync root lies above the folders, and
// "/a/b" differs in case; none of these has a folder.
TEST_F(CloudSyncFolderObjectsTest, APathFindsTheInnermostFolderHoldingIt) {
    const std::string outer = root + "/A";
    const std::string inner = root + "/A/B";
    ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/multiFoldersListTopic/foldersList",
                                                listOf({enabled(1, outer), enabled(2, inner)})));
    engine->createEnableFoldersMap(listOf({enabled(1, outer), enabled(2, inner)}));
    struct Case {
        std::string path;
        long long id;  // -1: none
    } cases[] = {
        {inner + "/x/y.txt", 2}, {inner, 2}, {outer + "/y.txt", 1}, {outer, 1}, {root + "/Ab", -1},
        {root, -1},              {root + "/a/b", -1},
    };
    for (const Case& c : cases) {
        long long id = -1;
        EXPECT_EQ(engine->getFolderID(c.path, id), c.id != -1) << c.path;
        if (c.id != -1) {
            EXPECT_EQ(id, c.id) << c.path;
        }
    }
}

// The flag given to insert() decides for each folder whether case matters, so "/s/A" and "/s/a"
// can stand side by side while "/t/Docs" is also found as "/T/DOCS".
TEST(FolderPathMapTest, CaseFoldsOnlyForFoldersThatIgnoreIt) {
    FolderPathMap map;
    EXPECT_TRUE(map.insert("/s/A", false, 1));
    EXPECT_TRUE(map.insert("/s/a", false, 2)) << "two keys on a file system that tells case apart";
    // The trailing slash does not make another key: this is "/s/A" again, and the entry already
    // there must stay.
    EXPECT_FALSE(map.insert("/s/A/", false, 3));
    EXPECT_TRUE(map.insert("/t/Docs", true, 4));
    struct Case {
        // The last row asks for a path above the folders: it is found through a folder lying below
        // it, and the inside result tells this from the usual case. "/S/A/f" fails because case
        // counts for the whole path, not just for the folder's own name.
        const char* path;
        long long id;
        bool inside;
    } cases[] = {
        {"/s/A/f", 1, false}, {"/s/a/f", 2, false}, {"/t/docs/f", 4, false}, {"/T/DOCS", 4, false}, {"/S/A/f", -1, false},
        {"/s", 1, true},
    };
    for (const Case& c : cases) {
        long long id = -1;
        bool inside = false;
        const bool found = map.find(c.path, id, &inside);
        EXPECT_EQ(found, c.id != -1) << c.path;
        if (!found) continue;
        EXPECT_EQ(id, c.id) << c.path;
        EXPECT_EQ(inside, c.inside) << c.path;
    }
    // Removes that one key; its neighbour differing only in case has to be found afterwards.
    map.erase("/s/A");
    long long id = -1;
    ASSERT_TRUE(map.find("/s/a/x", id));
    EXPECT_EQ(id, 2);
    EXPECT_FALSE(map.find("/s/A/x", id));
}

// No folder 99 exists, so both calls must come back without effect. The other knowledge is given
// an exception beforehand, so that a merge or reset would be noticed.
TEST_F(CloudSyncFolderObjectsTest, KnowledgeOfAnUnknownFolderChangesNothing) {
    SyncKnowledge other(99);
    other.updateCloudSyncKnowledgeFailure(ExceptionsTypes::Temporary, {"dev", 5});
    engine->updateAndSaveCloudSyncKnowledge(99, {"dev", 5}, other, engine->getSyncCacheWriter());
    EXPECT_FALSE(other.getExceptions().empty()) << "the other knowledge is left alone";
    DataSet history(DataSet::OBJ, "BackupHistory");
    engine->setBackupHistory(99, history);
}

// The folders are listed as 7 and then 3, so the order in the report can only come from the ids.
TEST_F(CloudSyncFolderObjectsTest, TheKnowledgeReportHasEveryFolderInIdOrder) {
    engine->createEnableFoldersMap(listOf({enabled(7, root + "/B"), enabled(3, root + "/A")}));
    for (long long id : {3LL, 7LL}) {
        std::shared_ptr<FolderData> folder = engine->getFolderData(id);
        ASSERT_NE(folder, nullptr);
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine->getSyncCacheInfo(), false);
        folder->getSyncKnowledge(reader.get());
        SyncKnowledge portal(id);
        // The sequence is ten times the id, 30 and 70, so a line filed under the wrong folder
        // would show.
        engine->updateCloudSyncKnowledgeSuccess(id, FileVersion("devA", id * 10), portal);
        engine->updateCloudSyncKnowledgeFailureRange(id, ExceptionsTypes::Temporary, "devA", 1, 2);
        // The report is built from the database, so knowledge that was changed but not saved would
        // be missing from it.
        engine->saveCloudSyncKnowledge(id, engine->getSyncCacheWriter());
    }
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(engine->getSyncCacheInfo(), false);
    DataSet report = engine->getSyncKnowledgeFromDB(reader.get());
    std::vector<std::string> versions;
    for (DataSet::Iterator it = report.getAttribute("VersionsVector").begin(); !it.atEnd(); ++it)
        versions.emplace_back((*it).value(""));
    EXPECT_EQ(versions, std::vector<std::string>({"Folder: 3", "Device: devA Seq: 30", "Folder: 7",
                                                  "Device: devA Seq: 70"}));
    std::vector<std::string> exceptions;
    for (DataSet::Iterator it = report.getAttribute("ExceptionsVector").begin(); !it.atEnd(); ++it)
        exceptions.emplace_back((*it).value(""));
    // Each folder has a heading and one line for its failed range from 1 to 2, so two folders make
    // four lines.
    ASSERT_EQ(exceptions.size(), 4u);
    EXPECT_EQ(exceptions[0], "Folder: 3");
    EXPECT_EQ(exceptions[1], "Type: " + ExceptionsTypes::toString(ExceptionsTypes::Temporary) +
                                 " Device: devA Seq: start 1 end 2");
    // Without a reader the report is still a usable set; it just has no versions in it.
    EXPECT_EQ(engine->getSyncKnowledgeFromDB(nullptr).getAttributeNoThrow("VersionsVector"), DataSet::NullDataSet);
}

TEST_F(CloudSyncFolderObjectsTest, APinningRecordLeavesThePinnedTableWhateverItsScan) {
    const std::string a = root + "/A";
    engine->createEnableFoldersMap(listOf({enabled(1, a)}));
    // A folder without a local path: its scan fails.
    engine->addFolderData(
        std::make_unique<FolderData>(engine.get(), 2, "Lost", "", "", FolderScope{"private", "", ""}, false, false));
    SyncCacheWriter* writer = engine->getSyncCacheWriter();
    // All three pins are in the table before anything is queued, so one that is missing later was
    // removed by the worker. Folder 1 can be scanned, 2 has no local path, and 3 has no folder
    // object at all.
    writer->insertToPinnedFolders(1, "docs", true);
    writer->insertToPinnedFolders(2, "docs", true);
    writer->insertToPinnedFolders(3, "docs", true);
    engine->insertToChangedFoldersForScan(1, "docs", true, false);
    engine->insertToChangedFoldersForScan(2, "docs", true, false);
    engine->insertToChangedFoldersForScan(3, "docs", true, false);
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(engine->getSyncCacheInfo(), false);
    auto pinned = [&] {
        std::set<PinnedSubFolder> pins;
        reader->getPinnedFolders(pins);
        std::set<long long> ids;
        for (const PinnedSubFolder& pin : pins) ids.insert(pin.folderId);
        return ids;
    };
    // The worker runs until it is told to stop, so it gets a thread of its own while the test
    // watches the table.
    std::thread worker([&] { engine->threadScanOnChange(writer); });
    // The worker takes the queue in order; the unknown folder's record is
    // the last, so once both others are gone the queue is empty.
    EXPECT_TRUE(agenttest::eventually([&] { return pinned() == std::set<long long>({3}); }));
    // The stop has to come before the join, which would otherwise wait without end. The table is
    // read once more afterwards, when the worker can no longer change it.
    engine->stopScanOnChange();
    worker.join();
    EXPECT_EQ(pinned(), std::set<long long>({3})) << "an unknown folder's pin stays";
}

}  // namespace
