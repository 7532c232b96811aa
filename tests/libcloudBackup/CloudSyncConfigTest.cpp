// The engine's configuration listener: the upgrade flags of migrate, the
// template check of verify, what apply does with the mode, throttling and
// counters, the sync cache's opening with its index drop and recovery copy,
// and the stored folders list.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/AuthZAccess.h"
#include "common/Paths.h"
#include "common/SqliteStatement.h"
#include "common/StringUtils.h"
#include "db/DBTransaction.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncCountersTracer.h"
#include "libmodules/Logger.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServerEventRecorder.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>

using namespace cloudsynctest;
using agenttest::eventually;

namespace {

// Both null checks matter: an absent attribute reads as "<null>" and not as empty text. The parent
// may itself be null, so a caller can pass on a failed lookup unchecked, as the migrate test does
// with cloudExtender.
std::string text(const DataSet& ds, const char* name) {
    DataSet value = ds == DataSet::NullDataSet ? DataSet::NullDataSet : ds.getAttributeNoThrow(name);
    return value == DataSet::NullDataSet ? "<null>" : value.value("");
}

// lstat does not follow links, so a dangling link counts as existing. A failure for another
// reason, such as a parent that can't be searched, counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs a shell command, answering its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A pipe that can't be opened gives the same empty text as a command that prints nothing, and
    // the exit status from pclose is dropped. A caller therefore has to judge by the output or by
    // the files the command leaves.
    if (!pipe) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// Base for the configuration tests. Each test gets its own sync root, which is created, and its
// own cache path, which is only named. The helpers write to the configuration database, and the
// engine is expected to react to those commits; most tests then ask the engine what it made of
// them.
class CloudSyncConfigTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        cache = temp / "cache";
        // The cache folder is not created here on purpose: the opening has to make it with its own
        // permissions, and the failing-open test makes it itself and would stop at its mkdir if it
        // were already there.
        Paths::setOverride(PathId::SyncCacheRoot, cache);
    }
    // The engine over the loaded configuration, signed in to a portal, with
    // the sync root set and the logical file system handed over.
    CloudSync& start() {
        // The engine is made before the configuration loads, so it is in place while the loading
        // runs. The mode is left as loaded, so a test that needs sync enabled must set it.
        CloudSync& sync = makeEngine();
        load();
        set("/config/services", object("ServicesSettings", {{"serverName", DataSet("portal")},
                                                            {"deviceUID", DataSet("7")}}));
        set("/config/cloudsync/path", DataSet(root.c_str()));
        // Empty volume and share maps are enough here: the cache opening waits for the logical
        // file system to have been handed over, not for it to contain something.
        DataSet none;
        sync.updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
        return sync;
    }
    // The assertion sits in a helper, so a refused write records a fatal failure and leaves this
    // helper, but the calling test goes on. Use commit when a refusal is the expected result.
    void set(const std::string& path, DataSet value) { ASSERT_TRUE(database.db->setWithTransaction(path, value)); }
    // Unlike set, this returns a refusal as a value and hands out the transaction's error text.
    // The text is read after the commit, and on success too, so a test can check that an accepted
    // change leaves it empty.
    bool commit(const std::string& path, DataSet value, std::string* error = nullptr) {
        std::unique_ptr<DBTransaction> tx = database.db->startTransaction("test");
        database.db->set(path, value, tx.get(), true, false);
        const bool done = database.db->commit(tx.get());
        if (error) *error = tx->error;
        return done;
    }
    // Stores the whole topic with just these entries, so a later call takes out what an earlier
    // one listed. The list is keyed by "id", the key by which the tests look entries up again.
    void setList(std::initializer_list<DataSet> entries) {
        DataSet list(DataSet::LIST, "id");
        for (const DataSet& e : entries) list.add(e.clone());
        set("/config/cloudsync/multiFoldersListTopic", object("MultiFoldersListTopic", {{"foldersList", list}}));
    }
    // Stores a template holding nothing but the folder list. Its list is built without a key name,
    // unlike the device's own list in setList.
    void setTemplate(std::initializer_list<DataSet> entries) {
        DataSet list(DataSet::LIST, nullptr, nullptr, true);
        for (const DataSet& e : entries) list.add(e.clone(), -1, true);
        DataSet topic = object("TemplateFoldersListTopic", {{"foldersList", list}});
        set("/config/template", object("ConfigTemplate", {{"foldersListTopic", topic}}));
    }
    // Gives a path below the sync root without creating it; a test that needs the folder on disk
    // makes it first.
    std::string folderPath(const char* name) { return root + "/" + name; }

    std::string root;
    std::string cache;
};

// --------------------------------------------------------------- migrate

TEST_F(CloudSyncConfigTest, MigrateSetsTheUpgradeFlagsOfTheVersionItCameFrom) {
    CloudSync& sync = makeEngine();
    load();
    // All the nodes that a case may write. The loop uses the same array to clear them before a
    // case and to check them after it, so a node missing here would be neither reset nor checked.
    const char* const nodes[] = {"checkDuplicateFiles",        "upgradeFsId",
                                 "dropIndexOnUpgrade",         "shouldFillUploadCounters",
                                 "disableDownloadMetaDataInTransactions", "setMacCloudName",
                                 "shouldFillDownloadCounters", "cloudExtender"};
    struct Case {
        const char* version;
        int available;
        int diff;
        // The exact set of nodes expected after the migration; a node not named here must be
        // absent.
        std::set<std::string> written;
        const char* trigger;
        const char* evict;
    } cases[] = {
        {"5.7.500.0", 30, 5, {"setMacCloudName", "shouldFillDownloadCounters"}, "<null>", "<null>"},
        {"6.0.130.0", 30, 5,
         {"upgradeFsId", "dropIndexOnUpgrade", "shouldFillUploadCounters", "setMacCloudName",
          "shouldFillDownloadCounters"},
         "<null>", "<null>"},
        {"6.0.130.0", 20, 5,
         {"upgradeFsId", "dropIndexOnUpgrade", "shouldFillUploadCounters", "setMacCloudName",
          "shouldFillDownloadCounters", "cloudExtender"},
         "85", "10"},
        {"6.5.34.0", 20, 5, {"disableDownloadMetaDataInTransactions"}, "<null>", "<null>"},
        {"0.0.0.0", 20, 5, {}, "<null>", "<null>"},
    };
    for (const Case& c : cases) {
        DataSet cleared = read("/config/cloudsync");
        // The cases share one database. Without this removal the cloudExtender written by the
        // third case would still be there in the fourth, which expects none.
        for (const char* node : nodes) cleared.remove(node);
        cleared.setAttribute("cachingThresholdAvailableStoragePercent", DataSet(c.available));
        cleared.setAttribute("cachingThresholdsDiffPercent", DataSet(c.diff));
        set("/config/cloudsync", cleared);
        unsigned long long version = 0;
        ASSERT_TRUE(StringUtils::s2ver(c.version, version));
        // migrate is called directly, with a target just one above the source, so the differences
        // between the cases come from the version left behind and from the percentages, not from a
        // particular newer release.
        sync.migrate(database.db, nullptr, "/config/cloudsync", read("/config/cloudsync"), version, version + 1);
        DataSet after = read("/config/cloudsync");
        // Presence is compared both ways: a flag that is missing fails, and so does one written
        // without being expected.
        for (const char* node : nodes)
            EXPECT_EQ(after.getAttributeNoThrow(node) != DataSet::NullDataSet, c.written.count(node) == 1)
                << c.version << " " << node;
        // upgradeFsId is written with the value false, so its presence alone would not show that
        // the right thing was stored. When it is absent, text gives "<null>", which is not "false"
        // either, and the comparison still holds.
        EXPECT_EQ(text(after, "upgradeFsId") == "false", c.written.count("upgradeFsId") == 1) << c.version;
        DataSet extender = after.getAttributeNoThrow("cloudExtender");
        EXPECT_EQ(text(extender, "storageThresholdPercentTrigger"), c.trigger) << c.version;
        EXPECT_EQ(text(extender, "thresholdToEvictPercent"), c.evict) << c.version;
    }
}

// ---------------------------------------------------------------- verify

TEST_F(CloudSyncConfigTest, AChangedTemplateEntryIsRefusedWithItsText) {
    start();
    const std::string prescribed = folderPath("Team");
    const std::string elsewhere = folderPath("Mine");
    setTemplate({entry({{"id", DataSet(5LL)}, {"name", DataSet("Team")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet(prescribed.c_str())}})});
    // Builds a list whose single entry has the template's id 5 and name, so that the local folder
    // and the fromTemplate mark are the two things that vary between cases.
    auto listWith = [&](const std::string& local, bool fromTemplate) {
        DataSet list(DataSet::LIST, "id");
        list.add(entry({{"id", DataSet(5LL)}, {"name", DataSet("Team")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet(local.c_str())}, {"fromTemplate", DataSet(fromTemplate)}}));
        return object("MultiFoldersListTopic", {{"foldersList", list}});
    };
    // A different folder is refused just when the entry says it comes from the template. The same
    // folder with fromTemplate false is the user's own choice and passes.
    struct Case {
        std::string local;
        bool fromTemplate;
        bool accepted;
    } cases[] = {
        {elsewhere, true, false},
        {elsewhere, false, true},
        {prescribed, true, true},
    };
    // The order of the cases counts: the last one is accepted and leaves the prescribed folder
    // stored, which is the list committed again further down.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(commit("/config/cloudsync/multiFoldersListTopic", listWith(c.local, c.fromTemplate), &error),
                  c.accepted)
            << c.local << " " << c.fromTemplate;
        EXPECT_EQ(error, c.accepted ? "" : "Error: Folder Configured From Template") << c.local;
    }
    // The list as applied is not looked at again, even against a changed template.
    setTemplate({entry({{"id", DataSet(5LL)}, {"name", DataSet("Team")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet(elsewhere.c_str())}})});
    // The stored entry still names the old prescribed folder and is marked as coming from the
    // template, so if it were compared with the new template it would be refused. It passes
    // because it equals the list already applied.
    std::string error;
    EXPECT_TRUE(commit("/config/cloudsync/multiFoldersListTopic", read("/config/cloudsync/multiFoldersListTopic"),
                       &error))
        << error;
}

TEST_F(CloudSyncConfigTest, ATemplateEntryMatchesByPathAndExcludeSetOnly) {
    CloudSync& sync = start();
    const std::string team = folderPath("Team");
    // The template is nested three deep: 5 holds 8, which holds 9. The cases use ids 8 and 9 to
    // show how far down the comparison looks.
    DataSet grandChild = entry({{"id", DataSet(9LL)}, {"isEnabled", DataSet(true)}, {"localFolder", DataSet("/x")}});
    DataSet grandChildren(DataSet::LIST, nullptr, nullptr, true);
    grandChildren.add(grandChild, -1, true);
    DataSet child = entry({{"id", DataSet(8LL)}, {"isEnabled", DataSet(true)}, {"localFolder", DataSet("/y")},
                           {"children", grandChildren}});
    DataSet children(DataSet::LIST, nullptr, nullptr, true);
    children.add(child, -1, true);
    setTemplate({entry({{"id", DataSet(5LL)}, {"isEnabled", DataSet(true)}, {"localFolder", DataSet(team.c_str())},
                        {"excludeFolders", texts({"a", "b"})}, {"children", children}}),
                 entry({{"id", DataSet(6LL)}, {"isEnabled", DataSet(false)}, {"localFolder", DataSet("/z")}})});
    // The exclusions are compared as a set: b, a equals a, b, but an added c makes a difference.
    // Entry 8, a direct child, is still compared, so "/elsewhere" against "/y" differs. Entry 9
    // lies one level deeper and passes despite its other path, and so does 6, which the template
    // has disabled.
    struct Case {
        long long id;
        std::string local;
        std::initializer_list<const char*> excludes;
        bool same;
    } cases[] = {
        {5, team, {"b", "a"}, true},
        {5, team, {"a", "b", "c"}, false},
        {5, folderPath("Other"), {"a", "b"}, false},
        {8, "/elsewhere", {}, false},
        {9, "/elsewhere", {}, true},
        {6, "/elsewhere", {}, true},
    };
    for (const Case& c : cases) {
        DataSet e = entry({{"id", DataSet(c.id)}, {"fromTemplate", DataSet(true)},
                           {"localFolder", DataSet(c.local.c_str())}, {"excludeFolders", texts(c.excludes)}});
        EXPECT_EQ(sync.sameAsTemplate(e), c.same) << c.id << " " << c.local;
    }
    set("/config/services", object("ServicesSettings", {{"serverName", DataSet("portal")},
                                                        {"deviceUID", DataSet("7")}}));
    // The portal is identified by the device UID, a dot and the server name, so 7 and "portal"
    // give "7.portal".
    EXPECT_EQ(sync.getCurrentPortalSettings(), "7.portal");
}

// ----------------------------------------------------------------- apply

TEST_F(CloudSyncConfigTest, TheModeSwitchesSyncAndRaisesItsEventOncePerChange) {
    // The recorder exists before the engine, so an event raised during the engine's making or the
    // loading would be counted too.
    ServerEventRecorder events({"cloudSyncModeChanged", "SyncStatus"});
    CloudSync& sync = makeEngine();
    load();
    auto modeEvents = [&] {
        int count = 0;
        for (const auto& event : events.events()) count += event.first == "cloudSyncModeChanged";
        return count;
    };
    EXPECT_EQ(modeEvents(), 0) << "the initial mode is disabled, as at construction's ordinal 0";
    struct Case {
        const char* mode;
        // The mode as a number: 0 for disabled, 1 for enabled, and -1 for a word the engine does
        // not know.
        int lastMode;
        // A running total since the start of the test, not a count for the step. The repeated
        // "enabled" keeps it at 1, while "sometimes" raises it to 3: the number goes from 0 to -1,
        // which counts as a change although status and error text stay those of a disabled sync.
        int events;
        int status;
        const char* error;
    } cases[] = {
        {"enabled", 1, 1, 11, "Not connected to portal"},
        {"enabled", 1, 1, 11, "Not connected to portal"},
        {"disabled", 0, 2, 0, "Cumulo sync was disabled by user"},
        {"sometimes", -1, 3, 0, "Cumulo sync was disabled by user"},
        {"enabled", 1, 4, 11, "Not connected to portal"},
    };
    for (const Case& c : cases) {
        set("/config/cloudsync/mode", DataSet(c.mode));
        EXPECT_EQ(sync.getLastMode(), c.lastMode) << c.mode;
        EXPECT_EQ(modeEvents(), c.events) << c.mode;
        EXPECT_EQ(sync.getGlobalStatus(), c.status) << c.mode;
        EXPECT_EQ(sync.getSyncError(), c.error) << c.mode;
    }
    // Switching to enabled without a portal has to end with a status event. It names as text the
    // state that getGlobalStatus gives as 11.
    const auto& all = events.events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, "SyncStatus");
    EXPECT_EQ(text(all.back().second, "status"), "NotConnectedToPortal");
}

TEST_F(CloudSyncConfigTest, AnEnabledModeAtLoadingRaisesTheEventWithoutTheConnectionError) {
    // The configuration an earlier run stored; then the agent starts again.
    load();
    set("/config/cloudsync/syncWhileFullScan", DataSet(true));
    set("/config/cloudsync/mode", DataSet("enabled"));
    // Up to here no engine has been made in this test; the steps above only store the settings
    // that the second loading will find.
    store.reset();
    // The event log goes with its database, as at the agent's end.
    delete Logger::mInstance.load();
    database.close();
    database.db = DB::instance();
    // The module holds its own pointer to the database, so it has to be moved to the new instance
    // as well, or the engine would work with the one just closed.
    module.db = database.db;
    // Made after the restart and before the engine, so it sees the event raised by the loading and
    // nothing from the first run.
    ServerEventRecorder events({"cloudSyncModeChanged"});
    makeEngine();
    load();
    // The engine starts at mode number 0, so loading "enabled" is a change and raises one event.
    // Loading a disabled mode raises none, as the test before this one shows.
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(std::string(events.events()[0].second.value("")), "enabled");
    EXPECT_EQ(engine->getLastMode(), 1);
    EXPECT_TRUE(engine->isSyncWhileFullScan());
    set("/config/cloudsync/mode", DataSet("enabled"));
    EXPECT_EQ(events.events().size(), 1u) << "the same mode again raises nothing";
}

TEST_F(CloudSyncConfigTest, ThrottlingReachesTheModuleInKilobytesOnlyWhenItChanges) {
    start();
    // Drops whatever start already caused to be handed over, so that the sizes below count from
    // zero.
    module.throttling.clear();
    DataSet limits = object("SyncThrottling", {{"inKbitsPerSecond", DataSet(1000)},
                                               {"outKbitsPerSecond", DataSet(250)}});
    DataSet topic = object("SyncThrottlingTopic", {{"overrideTemplate", DataSet(false)}, {"throttling", limits}});
    set("/config/cloudsync/syncThrottlingTopic", topic);
    ASSERT_EQ(module.throttling.size(), 1u);
    // Kilobits are divided by 8 and the remainder is cut off: 1000 gives 125, and 250 gives 31,
    // not 31.25.
    EXPECT_EQ(module.throttling[0].in, 125);
    EXPECT_EQ(module.throttling[0].out, 31);
    set("/config/cloudsync/mode", DataSet("disabled"));
    EXPECT_EQ(module.throttling.size(), 1u) << "unchanged limits are not handed again";
    // Taking the limits away is a change too. The module must be told 0 in both directions, or it
    // would go on with the 125 and 31 it was given before.
    topic.remove("throttling");
    set("/config/cloudsync/syncThrottlingTopic", topic);
    ASSERT_EQ(module.throttling.size(), 2u);
    EXPECT_EQ(module.throttling[1].in, 0);
    EXPECT_EQ(module.throttling[1].out, 0);
    EXPECT_FALSE(module.throttling[1].scheduled);
}

TEST_F(CloudSyncConfigTest, TheTemplatesThrottlingWinsUnlessTheDeviceOverridesIt) {
    CloudSync& sync = start();
    // The incoming limit tells which topic won: 80 is the device's, 160 the template's. The
    // template's own override flag stays false; the device's flag is the one that decides.
    auto topic = [](int in, bool override) {
        DataSet limits = object("SyncThrottling", {{"inKbitsPerSecond", DataSet(in)},
                                                   {"outKbitsPerSecond", DataSet(0)}});
        return object("SyncThrottlingTopic", {{"overrideTemplate", DataSet(override)}, {"throttling", limits}});
    };
    set("/config/cloudsync/syncThrottlingTopic", topic(80, false));
    EXPECT_EQ(sync.updateTemplateSetting("syncThrottlingTopic").getAttribute("throttling")
                  .getAttribute("inKbitsPerSecond").intValue(0), 80) << "no template member";
    set("/config/template", object("ConfigTemplate", {{"syncThrottlingTopic", topic(160, false)}}));
    EXPECT_EQ(sync.updateTemplateSetting("syncThrottlingTopic").getAttribute("throttling")
                  .getAttribute("inKbitsPerSecond").intValue(0), 160);
    set("/config/cloudsync/syncThrottlingTopic", topic(80, true));
    EXPECT_EQ(sync.updateTemplateSetting("syncThrottlingTopic").getAttribute("throttling")
                  .getAttribute("inKbitsPerSecond").intValue(0), 80);
}

TEST_F(CloudSyncConfigTest, TracingTheCountersReplacesThemWithATracerStartingAtZero) {
    CloudSync& sync = start();
    CloudSyncCounters* plain = sync.getCloudSyncCounters();
    ASSERT_FALSE(plain->supportTrace());
    // One count is put on the plain counters first, so that the zero read after the switch shows a
    // fresh object and not counters that had never been used.
    plain->increaseMetadataCounter();
    set("/config/cloudsync/countersTraceMode", DataSet(false));
    // Storing false where nothing was traced must keep the very same object, hence the comparison
    // of pointers. After the switch to true the old pointer is not used again.
    EXPECT_EQ(sync.getCloudSyncCounters(), plain);
    set("/config/cloudsync/countersTraceMode", DataSet(true));
    CloudSyncCounters* traced = sync.getCloudSyncCounters();
    EXPECT_TRUE(traced->supportTrace());
    EXPECT_EQ(traced->getMetadataCounter(), 0);
    EXPECT_EQ(traced->getMetadataSize(), 0);
}

TEST_F(CloudSyncConfigTest, TheMockFilesSwitchesGiveTheMockFilesMode) {
    // Sparse wins over the plain switch: with both on the mode is sparse, and sparse alone is
    // enough without enableMockFiles.
    const struct {
        bool enable;
        bool sparse;
        MockFilesMode mode;
    } cases[] = {{false, false, MockFilesOff},
                 {true, false, MockFilesOn},
                 {false, true, MockFilesSparse},
                 {true, true, MockFilesSparse}};
    CloudSync& sync = start();
    // The two switches are committed one after the other, so the engine passes through a mix of
    // the old and new case. The mode is read after the second commit.
    for (const auto& c : cases) {
        set("/config/cloudsync/enableMockFiles", DataSet(c.enable));
        set("/config/cloudsync/sparseMockFiles", DataSet(c.sparse));
        EXPECT_EQ(sync.getMockFilesMode(), c.mode) << "enable " << c.enable << ", sparse " << c.sparse;
    }
}

TEST_F(CloudSyncConfigTest, TheInMemorySettingsFollowTheConfiguration) {
    CloudSync& sync = start();
    set("/config/cloudsync/selfScanVerificationIntervalInHours", DataSet(2));
    set("/config/cloudsync/sparseMockFiles", DataSet(true));
    set("/config/cloudsync/shouldPortalAlwaysWin", DataSet(true));
    // The setting is in hours and the engine keeps seconds: 2 times 3600 is 7200.
    EXPECT_EQ(sync.getSelfVerifyInterval(), 7200);
    EXPECT_TRUE(sync.getFileSyncConfiguration().sparseMockFiles);
    EXPECT_FALSE(sync.getFileSyncConfiguration().fixedBlockSize);
    // This one is static and so shared by every engine in the process. The second write checks the
    // way back and also leaves it false for the tests that follow.
    EXPECT_TRUE(CloudSync::mShouldPortalAlwaysWin);
    set("/config/cloudsync/shouldPortalAlwaysWin", DataSet(false));
    EXPECT_FALSE(CloudSync::mShouldPortalAlwaysWin);
}

TEST_F(CloudSyncConfigTest, ExcludedNamesFollowTheDefaultTemporaryAndUserLists) {
    CloudSync& sync = start();
    // Three groups of names are told apart. System names such as ".DS_Store" are excluded in every
    // setting, temporary ones such as "notes.tmp" just until they are synced, and the last group
    // depends on the user's list. There "draft-12.txt" stays in, as "?" stands for one character,
    // and "bak" stays in, as "*.bak" needs the dot.
    struct Case {
        const char* name;
        bool byDefault;  // temporary names not synced
        bool withTempSynced;
        bool withUserList;
    };
    // The user's list holds "*.bak" and "draft-?.txt".
    const Case cases[] = {
        {".DS_Store", true, true, true},     {"Thumbs.db", true, true, true},  {"desktop.ini", true, true, true},
        {"~$report.docx", true, false, false}, {"notes.tmp", true, false, false}, {".~lock.a.odt#", true, false, false},
        {"old.bak", false, false, true},     {"draft-1.txt", false, false, true}, {"draft-12.txt", false, false, false},
        {"report.txt", false, false, false}, {"bak", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync.isInExcludeList(c.name, "docs", c.name), c.byDefault);
        // With no user list stored yet, both questions must give the same answer.
        EXPECT_EQ(sync.isInDefaultExcludeList(c.name, "docs", c.name), c.byDefault);
    }
    set("/config/cloudsync/shouldSyncTempFiles", DataSet(true));
    // The switch is also set on the engine directly and the patterns are rebuilt. The user's list
    // stored below gets no such rebuild, so there the engine has to take it up from the
    // configuration alone.
    sync.setShouldSyncTempFiles(true);
    sync.setExcludeFiles();
    DataSet userNames(DataSet::LIST, nullptr, nullptr, true);
    userNames.add(DataSet("*.bak"), -1, true);
    userNames.add(DataSet("draft-?.txt"), -1, true);
    set("/config/cloudsync/excludeFiles", userNames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default list must not be affected by the user's patterns. The other question is the
        // union of both, so "old.bak" is excluded there and not here.
        EXPECT_EQ(sync.isInDefaultExcludeList(c.name, "docs", c.name), c.withTempSynced);
        EXPECT_EQ(sync.isInExcludeList(c.name, "docs", c.name), c.withTempSynced || c.withUserList);
    }
    // A null list gives an empty set of patterns that matches nothing, so a configuration without
    // the setting excludes nothing by it.
    const ExcludeNamePatterns none = ExcludeNamePatterns::fromList(DataSet::NullDataSet);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.matches("old.bak"));
}

// A name is excluded when any pattern of the user's list matches the whole
// name, letters compared without case; the folder it lies in plays no part.
TEST_F(CloudSyncConfigTest, UserExcludePatternsMatchWholeNamesWithoutCase) {
    CloudSync& sync = start();
    set("/config/cloudsync/shouldSyncTempFiles", DataSet(true));
    // With temporary names synced, the default list no longer answers for them, and a match below
    // has to come from the pattern under test.
    sync.setShouldSyncTempFiles(true);
    struct Case {
        std::vector<const char*> patterns;
        const char* name;
        const char* path;
        bool excluded;
    };
    const Case cases[] = {
        {{"*.bak"}, "old.bak", "docs", true},
        {{"*.bak"}, "OLD.BAK", "docs", true},
        {{"*.BAK"}, "old.bak", "", true},
        {{"*.bak"}, "old.bak.txt", "docs", false},
        {{"*.bak"}, ".bak", "docs", true},
        {{"*.bak"}, "bak", "docs", false},
        {{"draft-?.txt"}, "draft-1.txt", "a/b", true},
        {{"draft-?.txt"}, "draft-.txt", "a/b", false},
        {{"draft-?.txt"}, "draft-12.txt", "a/b", false},
        {{"*"}, "anything", "docs", true},
        {{"a*b*c"}, "aXbYc", "docs", true},
        {{"a*b*c"}, "aXcYb", "docs", false},
        {{"a*b*c"}, "abcabc", "docs", true},
        {{"**x"}, "x", "docs", true},
        {{"report"}, "report", "docs", true},
        {{"report"}, "Report", "docs", true},
        {{"report"}, "report2", "docs", false},
        {{"report"}, "my report", "docs", false},
        {{"docs"}, "report", "docs", false},
        {{"*/x"}, "x", "docs", false},
        {{"[ab].txt"}, "a.txt", "docs", false},
        {{"[ab].txt"}, "[AB].txt", "docs", true},
        {{"caf\xc3\xa9*"}, "caf\xc3\xa9 menu", "docs", true},
        {{"*.tmp", "~*", "*.bak"}, "~lock", "docs", true},
        {{"*.tmp", "~*", "*.bak"}, "x.bak", "docs", true},
        {{"*.tmp", "~*", "*.bak"}, "x.doc", "docs", false},
        {{"", "*.bak"}, "x.bak", "docs", true},
        {{""}, "", "docs", false},
        {{"*"}, "", "docs", true},
    };
    for (const Case& c : cases) {
        // The trace names the last pattern, so each case needs at least one.
        SCOPED_TRACE(std::string(c.name) + " by " + c.patterns.back());
        DataSet names(DataSet::LIST, nullptr, nullptr, true);
        for (const char* pattern : c.patterns) names.add(DataSet(pattern), -1, true);
        set("/config/cloudsync/excludeFiles", names);
        sync.setExcludeFiles();
        EXPECT_EQ(sync.isInExcludeList(c.name, c.path, c.name), c.excluded);
        // Shows that the answer above came from the user's patterns, since the default list
        // matches none of these names.
        EXPECT_FALSE(sync.isInDefaultExcludeList(c.name, c.path, c.name));
    }
}

TEST_F(CloudSyncConfigTest, AFolderTakenOutOfItsExclusionsIsRecordedEachTime) {
    CloudSync& sync = start();
    // The id is 2 to the power of 32 plus 5, so a cut to 32 bits would turn it into 5 and the
    // record would not be found under the full id. The folder is disabled, so recording does not
    // depend on its being synced.
    auto withExcludes = [&](std::initializer_list<const char*> excluded) {
        setList({entry({{"id", DataSet(4294967301LL)}, {"name", DataSet("A")}, {"isEnabled", DataSet(false)},
                        {"localFolder", DataSet(folderPath("A").c_str())}, {"excludeFolders", texts(excluded)}})});
    };
    // A missing list and a missing entry for the folder both read as no names, so the first check
    // holds whichever of the two is absent.
    auto recorded = [&] {
        std::vector<std::string> folders;
        DataSet list = read("/config/cloudsync/deletedExcludeFolders");
        if (list == DataSet::NullDataSet) return folders;
        DataSet item = list.findByPrimaryKey("4294967301");
        if (item == DataSet::NullDataSet) return folders;
        DataSet names = item.getAttributeNoThrow("folders");
        for (DataSet::Iterator it = names.begin(); !it.atEnd(); ++it) folders.emplace_back((*it).value(""));
        return folders;
    };
    withExcludes({"x", "y"});
    EXPECT_TRUE(recorded().empty());
    withExcludes({"y"});
    EXPECT_EQ(recorded(), std::vector<std::string>({"x"}));
    // Excluding x again does not remove its record, and taking it out a second time adds another.
    // The record is therefore a log with repeats, not a set, and whoever reads it must cope with
    // duplicates.
    withExcludes({"x", "y"});
    withExcludes({"y"});
    EXPECT_EQ(recorded(), std::vector<std::string>({"x", "x"}));
    (void)sync;
}

// --------------------------------------------------------------- opening

TEST_F(CloudSyncConfigTest, TheCacheOpensOnlyWithPathServicesAndShares) {
    // The conditions are added one at a time, and each opening before the last must leave the
    // cache closed without an error that would stop the next try. A server name alone counts as
    // signed in: no device UID is stored here.
    CloudSync& sync = makeEngine();
    load();
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen()) << "no path";
    set("/config/cloudsync/path", DataSet(root.c_str()));
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen()) << "not signed in";
    set("/config/services", object("ServicesSettings", {{"serverName", DataSet("portal")}}));
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen()) << "no shares yet";
    DataSet none = DataSet::NullDataSet;
    sync.updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
    set("/config/cloudsync/checkPopulateFolders", DataSet(true));
    sync.openCloudSyncDataBase();
    ASSERT_TRUE(sync.isCacheOpen());
    EXPECT_TRUE(sync.isCheckPopulateFolders());
    // The opening itself writes this setting back to the configuration, so opening the cache has
    // an effect outside the cache folder.
    EXPECT_EQ(text(read("/config/cloudsync"), "rescanFilesOnStartup"), "false");
    EXPECT_TRUE(exists(cache + "/" + SyncCacheInfo::DB_FILE_NAME));
    struct stat st;
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    // The mask keeps the special bits as well, so the folder must have exactly owner access and
    // nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(CloudSyncConfigTest, AnUnresolvedVolumeGivesStatusNine) {
    CloudSync& sync = start();
    // The path, the services and the shares are all present, so the share that does not resolve is
    // the one thing that keeps the cache closed.
    module.shareResolves = false;
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen());
    EXPECT_EQ(sync.getGlobalStatus(), 9);
    EXPECT_EQ(sync.getSyncError(), "Volume unavailable");
}

TEST_F(CloudSyncConfigTest, TheIndexDropOpensNothingUntilItsFlagIsWrittenBack) {
    CloudSync& sync = start();
    // Opened and closed once first, so that a database exists for the drop to work on.
    sync.openCloudSyncDataBase();
    ASSERT_TRUE(sync.isCacheOpen());
    sync.closeCloudSyncDataBase();
    set("/config/cloudsync/dropIndexOnUpgrade", DataSet(true));
    // With the flag set, the opening starts the drop on its own thread and returns with the cache
    // closed. The test waits for the thread to end and joins it before it looks at the result.
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen());
    EXPECT_TRUE(eventually([&] { return !sync.isIndexUpgradeRunning(); }));
    sync.joinIndexUpgradeThread();
    EXPECT_TRUE(sync.isIndexDropDone());
    EXPECT_EQ(sync.getGlobalStatus(), 0);
    // The drop is done but the engine has not cleared the flag itself, so this opening starts
    // another drop. It is waited for as well, since nothing opens while one runs, and the final
    // opening would otherwise fail for that reason.
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen()) << "the flag still asks for the drop";
    EXPECT_TRUE(eventually([&] { return !sync.isIndexUpgradeRunning(); }));
    sync.joinIndexUpgradeThread();
    set("/config/cloudsync/dropIndexOnUpgrade", DataSet(false));
    sync.openCloudSyncDataBase();
    EXPECT_TRUE(sync.isCacheOpen());
}

TEST_F(CloudSyncConfigTest, WhileTheIndexDropRunsTheStatusIsSeventeen) {
    CloudSync& sync = start();
    // Called directly, without an opening, so the state during the drop can be seen: the status is
    // 17 as soon as the call returns.
    sync.initUpgradeThread();
    EXPECT_EQ(sync.getGlobalStatus(), 17);
    EXPECT_EQ(sync.getSyncError(), "Upgrading cloud sync database");
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen()) << "nothing opens while the drop runs";
    DataSet params = entry({{"folderID", DataSet(3LL)}});
    // A folder lookup in this state answers -1 and does not wait for the drop to finish.
    EXPECT_EQ(sync.getFolderID(&params), -1);
}

TEST_F(CloudSyncConfigTest, AFailingOpenClosesEverythingWithStatusSeven) {
    CloudSync& sync = start();
    // A folder where the database file should be: no connection opens.
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((cache + "/" + SyncCacheInfo::DB_FILE_NAME).c_str(), 0700), 0);
    sync.openCloudSyncDataBase();
    EXPECT_FALSE(sync.isCacheOpen());
    // The writer and the download part must be gone too: a failure to open may not leave some of
    // the cache's objects behind for callers to use.
    EXPECT_EQ(sync.getSyncCacheWriter(), nullptr);
    EXPECT_EQ(sync.getSyncCacheDownloadFiles(), nullptr);
    EXPECT_EQ(sync.getGlobalStatus(), 7);
    EXPECT_EQ(sync.getSyncError(), "Open DB failed");
}

TEST_F(CloudSyncConfigTest, TheRecoveryCopyIsAConsistentDatabaseAlone) {
    CloudSync& sync = start();
    EXPECT_EQ(sync.getRecoveryDBPath(), "");
    sync.createRecoveryDB();
    EXPECT_EQ(sync.getGlobalStatus(), 0) << "nothing to copy before an opening";
    sync.openCloudSyncDataBase();
    ASSERT_TRUE(sync.isCacheOpen());
    // Another connection commits rows while the copy is taken.
    const std::string live = cache + "/" + SyncCacheInfo::DB_FILE_NAME;
    // Both values are shared between the writer thread and the test, hence atomic: one ends the
    // writer's loop, the other shows that it has really begun to commit.
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        sqlite3* db = nullptr;
        sqlite3_open(live.c_str(), &db);
        // The engine has the same file open, so the writer waits up to five seconds for a lock
        // instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        SqliteStatement::execute(db, "CREATE TABLE IF NOT EXISTS t(v INTEGER)");
        while (!stop) {
            try {
                // Two rows in each transaction make the number of rows even after every commit. An
                // odd number in the copy would mean that a transaction was caught halfway.
                SqliteStatement::execute(db, "BEGIN; INSERT INTO t VALUES(1); INSERT INTO t VALUES(2); COMMIT");
                ++commits;
            } catch (const SqliteException&) {
                // A statement that fails inside the transaction can leave it open, and the next
                // BEGIN would then fail as well.
                SqliteStatement::execute(db, "ROLLBACK");
            }
        }
        sqlite3_close(db);
    });
    // Some commits are awaited first, so that the copy is taken while the writer is at work and
    // not before it has started.
    ASSERT_TRUE(eventually([&] { return commits > 5; }));
    sync.createRecoveryDB();
    stop = true;
    writer.join();
    const std::string copy = sync.getRecoveryDBPath();
    ASSERT_EQ(copy, cache + "/recovery/cloudSync.db.tgz");
    ASSERT_TRUE(exists(copy));
    EXPECT_EQ(sync.getGlobalStatus(), 0) << "the status before the copy comes back";
    // The archive must hold exactly one file. The copy has to be complete by itself, with no
    // journal or log file needed beside it.
    EXPECT_EQ(run("tar -tzf '" + copy + "'"), "CloudSync.db\n");
    const std::string unpacked = temp / "unpacked";
    ASSERT_EQ(::mkdir(unpacked.c_str(), 0700), 0);
    run("tar -xzf '" + copy + "' -C '" + unpacked + "'");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((unpacked + "/CloudSync.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Closed only once its statements are finalized: a close with live statements fails and keeps the connection.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    // integrity_check answers with a single row "ok" when SQLite finds no damage; otherwise its
    // rows describe the problems.
    SqliteStatement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.columnText(0), "ok");
    SqliteStatement even(db, "SELECT count(*) % 2 FROM t");
    ASSERT_TRUE(even.step());
    EXPECT_EQ(even.columnInt(0), 0) << "a copy never holds half a transaction";
    // The finished archive lies in the recovery folder, and nothing under its name may be left
    // directly in the cache folder.
    EXPECT_FALSE(exists(cache + "/cloudSync.db.tgz"));
}

TEST_F(CloudSyncConfigTest, AResetDeletesTheCacheFilesAndLeavesADisabledSyncStopped) {
    CloudSync& sync = start();
    sync.openCloudSyncDataBase();
    ASSERT_TRUE(exists(cache + "/" + SyncCacheInfo::DB_FILE_NAME));
    // The mode was never enabled here, so nothing opens the cache again after the reset and the
    // missing file can be checked.
    sync.resetCloudSyncDB();
    EXPECT_FALSE(sync.isCacheOpen());
    EXPECT_FALSE(exists(cache + "/" + SyncCacheInfo::DB_FILE_NAME));
}

// ----------------------------------------------------------- folder list

class CloudSyncStartFolderTest : public CloudSyncConfigTest {
protected:
    // The base goes first, since start needs the root and the cache path. The empty list stored
    // last lets each test begin with a list that exists but has no entries, which is different
    // from having no list.
    void SetUp() override {
        CloudSyncConfigTest::SetUp();
        // The tests run as root, the user the checks are made for.
        AuthZAccess::instance()->setAuthzClientContext("root");
        start();
        setList({});
    }
    void TearDown() override {
        // The access object is shared by the process, so the user set for these tests has to be
        // taken back, or later tests would run with it.
        AuthZAccess::instance()->setAuthzClientContext("");
        CloudSyncConfigTest::TearDown();
    }
    // A copy, so that changes made to it do not reach the stored list. The tests fetch it afresh
    // after a successful call, as the old copy may not show what was added.
    DataSet list() { return engine->getCloudSyncFoldersList().clone(); }
    // Has neither isEnabled nor fromTemplate, so an enabled flag found in the stored list was put
    // there by the engine.
    DataSet folder(long long id, const std::string& local) {
        return entry({{"id", DataSet(id)}, {"name", DataSet("F")}, {"localFolder", DataSet(local.c_str())}});
    }
    std::string rcOf(DataSet answer) { return text(answer, "startSyncingFolderRC"); }
};

TEST_F(CloudSyncStartFolderTest, AnEmptyFolderIsAddedEnabled) {
    const std::string local = folderPath("Empty");
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    DataSet current = list();
    // The id is above the 32-bit range; cut to 32 bits it would be 410065409 and the lookup below
    // would find nothing.
    DataSet answer = engine->startSyncingFolder(current, folder(9000000001LL, local), false, false);
    EXPECT_EQ(rcOf(answer), "OK");
    DataSet stored = engine->getCloudSyncFoldersList().findByPrimaryKey("9000000001");
    ASSERT_NE(stored, DataSet::NullDataSet) << "the 64-bit id stays whole";
    EXPECT_EQ(text(stored, "isEnabled"), "true");
    EXPECT_EQ(text(stored, "localFolder"), local);
    EXPECT_EQ(text(answer.getAttribute("syncedFolderEntry").getAttribute("folderEntry"), "id"), "9000000001");
}

TEST_F(CloudSyncStartFolderTest, ANonEmptyFolderNeedsMerging) {
    const std::string local = folderPath("Full");
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    // The stream is a temporary and closes at the end of the statement, so the file is written
    // before the folder is looked at.
    std::ofstream(local + "/a.txt") << "a";
    DataSet current = list();
    DataSet answer = engine->startSyncingFolder(current, folder(2, local), false, false);
    EXPECT_EQ(rcOf(answer), "FolderAlreadyExists");
    EXPECT_EQ(text(answer, "localFolder"), local);
    // A refusal must leave the stored list as it was. The same entry then succeeds once the merge
    // argument is true.
    EXPECT_EQ(engine->getCloudSyncFoldersList().findByPrimaryKey("2"), DataSet::NullDataSet);
    current = list();
    EXPECT_EQ(rcOf(engine->startSyncingFolder(current, folder(2, local), true, false)), "OK");
}

TEST_F(CloudSyncStartFolderTest, NoListOrNoIdGivesOrdinalOne) {
    DataSet none = DataSet::NullDataSet;
    EXPECT_EQ(rcOf(engine->startSyncingFolder(none, folder(3, folderPath("A")), true, false)), "NoFoldersList");
    DataSet current = list();
    // An entry without an id gets the same answer as a missing list, so a caller can't tell the
    // two apart by the code.
    DataSet noId = entry({{"name", DataSet("F")}, {"localFolder", DataSet(folderPath("A").c_str())}});
    EXPECT_EQ(rcOf(engine->startSyncingFolder(current, noId, true, false)), "NoFoldersList");
}

TEST_F(CloudSyncStartFolderTest, ListedIdsPathsAndSyncedPathsAreRefusedWithFour) {
    const std::string a = folderPath("A");
    DataSet current = list();
    ASSERT_EQ(rcOf(engine->startSyncingFolder(current, folder(1, a), true, false)), "OK");
    // Fetched again so that it contains entry 1; the two refusals that follow depend on finding
    // it.
    current = list();
    EXPECT_EQ(rcOf(engine->startSyncingFolder(current, folder(1, folderPath("B")), true, false)), "AlreadySynced")
        << "the id is listed";
    current = list();
    EXPECT_EQ(rcOf(engine->startSyncingFolder(current, folder(2, a), true, false)), "AlreadySynced")
        << "another entry has the folder";
    // The synced folder is registered with the engine directly, so the next refusal comes from the
    // folders being synced: "A/inner" is in no list entry.
    engine->addFolderData(
        std::make_unique<FolderData>(engine.get(), 1, "A", a, a, FolderScope{"private", "", ""}, false, true));
    current = list();
    EXPECT_EQ(rcOf(engine->startSyncingFolder(current, folder(3, a + "/inner"), true, false)), "AlreadySynced")
        << "the path lies in a synced folder";
    // With override the listed element is replaced at the end of the list.
    current = list();
    EXPECT_EQ(rcOf(engine->startSyncingFolder(current, folder(1, a), true, true)), "OK");
    EXPECT_EQ(engine->getCloudSyncFoldersList().findByPrimaryKey("1") != DataSet::NullDataSet, true);
}

TEST_F(CloudSyncStartFolderTest, AListTheTemplateRefusesGivesSix) {
    setTemplate({entry({{"id", DataSet(5LL)}, {"name", DataSet("T")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet(folderPath("T").c_str())}})});
    DataSet current = list();
    // Entry 5 is changed in the copy and not stored. The call asks to add the unrelated folder 6,
    // but the whole list is committed together, so the moved template entry makes it fail.
    current.add(entry({{"id", DataSet(5LL)}, {"name", DataSet("T")}, {"isEnabled", DataSet(true)},
                       {"fromTemplate", DataSet(true)}, {"localFolder", DataSet(folderPath("Moved").c_str())}}));
    DataSet answer = engine->startSyncingFolder(current, folder(6, folderPath("B")), true, false);
    EXPECT_EQ(rcOf(answer), "ConfiguredFromTemplate");
    EXPECT_EQ(answer.getAttributeNoThrow("syncedFolderEntry"), DataSet::NullDataSet);
}

TEST_F(CloudSyncStartFolderTest, AStoppedTemplateFolderStaysListed) {
    setTemplate({entry({{"id", DataSet(5LL)}, {"name", DataSet("T")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet(folderPath("T").c_str())}})});
    setList({entry({{"id", DataSet(5LL)}, {"name", DataSet("T")}, {"isEnabled", DataSet(true)},
                    {"fromTemplate", DataSet(true)}, {"localFolder", DataSet(folderPath("T").c_str())}}),
             folder(6, folderPath("Own"))});
    // Entry 5 comes from the template, so stopping it answers with the entry but keeps it listed.
    // The user's own folder 6 is removed, and an id that is not listed, such as 77 or -1, gives
    // null.
    DataSet answer = engine->stopSyncingFolderHandler(5);
    EXPECT_EQ(text(answer.getAttribute("folderEntry"), "id"), "5");
    EXPECT_NE(engine->getCloudSyncFoldersList().findByPrimaryKey("5"), DataSet::NullDataSet);
    EXPECT_NE(engine->stopSyncingFolderHandler(6), DataSet::NullDataSet);
    EXPECT_EQ(engine->getCloudSyncFoldersList().findByPrimaryKey("6"), DataSet::NullDataSet);
    EXPECT_EQ(engine->stopSyncingFolderHandler(77), DataSet::NullDataSet);
    EXPECT_EQ(engine->stopSyncingFolderHandler(-1), DataSet::NullDataSet);
}

TEST_F(CloudSyncStartFolderTest, APortalRenameMovesOneNameAndNeverOverAnItem) {
    ASSERT_EQ(::mkdir(folderPath("Old").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folderPath("Taken").c_str(), 0755), 0);
    engine->changeFolderName("Old", "New");
    EXPECT_TRUE(exists(folderPath("New")));
    engine->changeFolderName("New", "Taken");
    EXPECT_TRUE(exists(folderPath("New"))) << "an existing item is never replaced";
    // The new name must be a single name within the root. If this one were followed, the folder
    // would land beside the root, which is where the last check looks.
    engine->changeFolderName("New", "../Escaped");
    EXPECT_TRUE(exists(folderPath("New")));
    EXPECT_FALSE(exists(temp / "Escaped"));
}

TEST_F(CloudSyncStartFolderTest, APortalListTakesTheLocalSettingsAtItsLeaves) {
    setList({entry({{"id", DataSet(3LL)}, {"name", DataSet("C")}, {"isEnabled", DataSet(true)},
                    {"localFolder", DataSet("/x/C")}}),
             entry({{"id", DataSet(1LL)}, {"name", DataSet("A")}, {"isEnabled", DataSet(true)},
                    {"localFolder", DataSet("/x/A")}})});
    // The portal's list is nested, 1 holding 2 holding 3, while the local list is flat and knows 3
    // and 1. Local settings therefore have to be matched by id and not by position.
    DataSet grandChildren(DataSet::LIST, nullptr, nullptr, true);
    grandChildren.add(entry({{"id", DataSet(3LL)}, {"name", DataSet("C")}}), -1, true);
    DataSet children(DataSet::LIST, nullptr, nullptr, true);
    children.add(entry({{"id", DataSet(2LL)}, {"name", DataSet("B")}, {"children", grandChildren}}), -1, true);
    DataSet portal(DataSet::LIST, nullptr, nullptr, true);
    portal.add(entry({{"id", DataSet(1LL)}, {"name", DataSet("A")}, {"children", children}}), -1, true);
    // The list is passed by pointer and changed in place, so the results are read from the same
    // object.
    engine->setPortalFoldersList(&portal, false);
    DataSet a = *portal.begin();
    DataSet b = *a.getAttribute("children").begin();
    DataSet c = *b.getAttribute("children").begin();
    EXPECT_EQ(text(c, "isEnabled"), "true");
    EXPECT_EQ(text(c, "localFolder"), "/x/C");
    // Entry 1 is the telling one: it has local settings but also children, so it must not receive
    // them. Entry 2 has no local entry at all.
    EXPECT_EQ(text(a, "isEnabled"), "<null>");
    EXPECT_EQ(text(b, "isEnabled"), "<null>");
}

}  // namespace
