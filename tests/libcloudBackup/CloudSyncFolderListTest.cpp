// The synced-folder list of "/config/cloudsync" and the portal's template
// joined into it: which entries the written list holds afterwards, the
// folders whose path changed in the cache's folders-to-delete table, the
// overlap with synced folders in canonical form, and the confinement of
// template paths to the signed-in user's home and the local sync root.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/Paths.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/TemplatePathConfinement.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <set>
#include <utility>

using namespace cloudsynctest;

namespace {

// The confinement test counts this text in the captured trace and expects one occurrence for each
// refused template path, so it must match the engine's own wording letter for letter.
const char* const kIllegalLine = "Template configured with illegal path, this template will not be performed.";

// A missing attribute comes back as "<null>", so a test can tell an entry that never got the
// attribute from one that holds an empty text. Values are compared as text, a set flag as "true".
std::string member(const DataSet& e, const char* name) {
    DataSet value = e.getAttributeNoThrow(name);
    return value == DataSet::NullDataSet ? "<null>" : value.value("");
}

// The search goes on one character after each hit, so overlapping hits count as well: "aa" in
// "aaa" gives 2. An empty part would match at every position, giving 4 for "abc".
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each test writes its lists into the configuration database, runs the engine's join, and then
// reads back both results: the written list through joinedById() and the cache table through
// foldersToDelete().
class CloudSyncFolderListTest : public CloudSyncFixture {
protected:
    // Only the sync root is made here. The engine is left to start(), because one test has to put
    // a management module in place first and another runs itself again in a child process without
    // needing an engine in the parent.
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    }
    // Builds the engine over a cache in the test's folder, loads the
    // configuration and sets the sync root.
    CloudSync& start() {
        // The override has to stand before the engine is built and the cache opened below, or the
        // cache could be looked for outside the test's folder.
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        CloudSync& sync = makeEngine();
        load();
        prepareCache(root);
        sync.openCloudSyncDataBase();
        return sync;
    }
    // Replaces the device's own folders list. The stored configuration is read first and written
    // back whole with just the topic changed, so the other settings under "/config/cloudsync" are
    // kept.
    void setLocalList(std::initializer_list<DataSet> entries) {
        DataSet list(DataSet::LIST, "id");
        for (const DataSet& e : entries) list.add(e);
        DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
        topic.setAttribute("foldersList", list);
        DataSet cloudsync = read("/config/cloudsync");
        cloudsync.setAttribute("multiFoldersListTopic", topic);
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync", cloudsync));
    }
    // Replaces the whole stored template, so a second call in the same test leaves nothing of the
    // first. The home settings are attached only when given, which lets a test have a template
    // without them. Entries may lack an id, as the "Group" entry does that only carries children.
    void setTemplate(std::initializer_list<DataSet> entries, DataSet home = DataSet::NullDataSet) {
        DataSet list(DataSet::LIST, nullptr, nullptr, true);
        for (const DataSet& e : entries) list.add(e, -1, true);
        DataSet topic(DataSet::OBJ, "TemplateFoldersListTopic");
        topic.setAttribute("foldersList", list);
        if (home != DataSet::NullDataSet) topic.setAttribute("homeFolderSettings", home);
        DataSet templateSet(DataSet::OBJ, "ConfigTemplate");
        templateSet.setAttribute("foldersListTopic", topic);
        ASSERT_TRUE(database.db->setWithTransaction("/config/template", templateSet));
    }
    // The written list's entries by id; entries without one under -1.
    std::map<long long, DataSet> joinedById() {
        std::map<long long, DataSet> byId;
        DataSet list = engine->getCloudSyncFoldersList();
        // No list and an empty list both end as an empty map here. A test that cares about the
        // difference has to compare getCloudSyncFoldersList() with the null set itself.
        if (list == DataSet::NullDataSet) return byId;
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
            DataSet id = (*it).getAttributeNoThrow("id");
            const long long key = id == DataSet::NullDataSet ? -1 : id.intValue(0LL);
            // The check records a failure and goes on, so with a repeated id the later entry
            // replaces the earlier one in the map. Two entries without an id collide too, since
            // both are filed under -1.
            EXPECT_EQ(byId.count(key), 0u) << "id " << key << " twice";
            byId[key] = *it;
        }
        return byId;
    }
    // The ids are read through a newly created reader on the engine's cache, so the tests judge
    // what reached the database and not what the engine holds in memory.
    std::set<long long> foldersToDelete() {
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine->getSyncCacheInfo(), false);
        std::set<long long> ids;
        reader->getAllDeletedFolderIdsFromDB(ids);
        return ids;
    }
    // Gives the engine a folder object directly, with no entry in the stored folders list. Overlap
    // and the making of a missing root can so be tested without a join having produced the folder.
    // The engine takes over the object.
    void addSyncedFolder(long long id, const std::string& realPath, bool fromTemplate = false) {
        engine->addFolderData(std::make_unique<FolderData>(engine.get(), id, "F", realPath, realPath,
                                                           FolderScope{"private", "", "alice"}, fromTemplate, true));
    }

    // Set by SetUp() and handed to the engine by start(); the expected local paths are built from
    // it.
    std::string root;
};

// Each level that can be missing is tried in turn: the configuration, the topic in it, and the
// list in the topic. All of them must give the null set, so callers need just one check. The form
// without arguments reads the stored configuration, which is why it changes once a list is stored.
TEST_F(CloudSyncFolderListTest, AMissingConfigurationOrTopicGivesTheNullList) {
    CloudSync& sync = start();
    EXPECT_EQ(sync.getCloudSyncFoldersList(DataSet::NullDataSet, "multiFoldersListTopic"), DataSet::NullDataSet);
    DataSet config(DataSet::OBJ);
    EXPECT_EQ(sync.getCloudSyncFoldersList(config, "multiFoldersListTopic"), DataSet::NullDataSet);
    config.setAttribute("multiFoldersListTopic", DataSet(DataSet::OBJ));
    EXPECT_EQ(sync.getCloudSyncFoldersList(config, "multiFoldersListTopic"), DataSet::NullDataSet);
    EXPECT_EQ(sync.getCloudSyncFoldersList(), DataSet::NullDataSet);
    setLocalList({entry({{"id", DataSet(3)}, {"name", DataSet("A")}})});
    ASSERT_NE(sync.getCloudSyncFoldersList(), DataSet::NullDataSet);
    EXPECT_EQ(member(sync.getCloudSyncFoldersList().get(0), "name"), "A");
}

// Backslashes are turned into slashes only for a path without a drive letter; "C:\Users\a" has to
// come back untouched.
TEST_F(CloudSyncFolderListTest, SharePathsUseSlashesAndDefaultPathsFollowTheScope) {
    CloudSync& sync = start();
    EXPECT_EQ(sync.changePathToSharePath("Users\\a\\Sync"), "Users/a/Sync");
    EXPECT_EQ(sync.changePathToSharePath("C:\\Users\\a"), "C:\\Users\\a");
    // The rows show what decides the default path. A cumuloUrl is appended to the root as it
    // stands. For "projects" the scopeName takes the place of the scope, giving "/r/Apollo/Docs",
    // while "shared with me" and "users" put both scope and owner before the name. A private
    // folder, or one without a scope, lies directly under the root.
    struct Case {
        Fields fields;
        const char* expected;
    } cases[] = {
        {{{"name", DataSet("Docs")}, {"cumuloUrl", DataSet("/projects/P/Docs")}}, "/r/projects/P/Docs"},
        {{{"name", DataSet("Docs")}, {"scope", DataSet("projects")}, {"scopeName", DataSet("Apollo")}},
         "/r/Apollo/Docs"},
        {{{"name", DataSet("Docs")}, {"scope", DataSet("shared with me")}, {"owner", DataSet("bob")}},
         "/r/shared with me/bob/Docs"},
        {{{"name", DataSet("Docs")}, {"scope", DataSet("users")}, {"owner", DataSet("bob")}}, "/r/users/bob/Docs"},
        {{{"name", DataSet("Docs")}, {"scope", DataSet("private")}}, "/r/Docs"},
        {{{"name", DataSet("Docs")}}, "/r/Docs"},
    };
    for (const Case& c : cases) EXPECT_EQ(CloudSync::buildLocalFolder(entry(c.fields), "/r", ""), c.expected);
    // Without a localFolder the path is built under the engine's own sync root; an explicit one
    // wins and is returned as it is, even when it lies elsewhere.
    EXPECT_EQ(sync.getLocalFolder(entry({{"name", DataSet("Docs")}})), root + "/Docs");
    EXPECT_EQ(sync.getLocalFolder(entry({{"name", DataSet("Docs")}, {"localFolder", DataSet("/own")}})), "/own");
}

// A folder marked private whose owner is not the signed-in user's display name is treated as one
// shared by that owner, which moves it from "/Docs" to "/shared with me/bob/Docs".
TEST_F(CloudSyncFolderListTest, APrivateFolderOfAnotherOwnerIsSharedWithMe) {
    ManagementModule signedIn(ManagementModuleCollaborators{database.db},
                              DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "device-id", "Test OS", false},
                              "/config/cloudbackup", 0, true);
    // Has to be set before start(), since that is where the engine is built.
    management = &signedIn;
    CloudSync& sync = start();
    // The owner is compared exactly, so "alice a" is somebody other than "Alice A". An entry
    // without an owner, one of another scope, and any entry while the display name is still empty
    // keep their scope, because there is nothing to compare or no reason to.
    const struct {
        const char* displayName;
        Fields fields;
        const char* path;
        const char* scope;
    } cases[] = {
        {"Alice A", {{"name", DataSet("Docs")}, {"scope", DataSet("private")}, {"owner", DataSet("bob")}},
         "/shared with me/bob/Docs", "shared with me"},
        {"Alice A", {{"name", DataSet("Docs")}, {"scope", DataSet("private")}, {"owner", DataSet("Alice A")}},
         "/Docs", "private"},
        {"Alice A", {{"name", DataSet("Docs")}, {"scope", DataSet("private")}, {"owner", DataSet("alice a")}},
         "/shared with me/alice a/Docs", "shared with me"},
        {"Alice A", {{"name", DataSet("Docs")}, {"scope", DataSet("private")}}, "/Docs", "private"},
        {"Alice A",
         {{"name", DataSet("Docs")}, {"scope", DataSet("projects")}, {"scopeName", DataSet("P")},
          {"owner", DataSet("bob")}},
         "/P/Docs", "projects"},
        {"", {{"name", DataSet("Docs")}, {"scope", DataSet("private")}, {"owner", DataSet("bob")}}, "/Docs",
         "private"},
    };
    for (const auto& c : cases) {
        // The name changes under the running engine, so the rows also show that it is looked up at
        // each call. With a name kept from the earlier rows, the last one would turn bob's folder
        // into a shared one.
        signedIn.setUserDisplayName(c.displayName);
        DataSet folder = entry(c.fields);
        EXPECT_EQ(sync.getLocalFolder(folder), root + c.path) << c.path;
        // The caller's entry is changed with it.
        EXPECT_EQ(member(folder, "scope"), c.scope) << c.path;
    }
    // The management module is a local of this test and ends before the fixture does, so the
    // engine that uses it has to go first.
    engine.reset();
}

// One join covers the ways an entry can fare. Id 7 is in both lists with different paths, 8 in
// both with the same path, 20 came from an earlier template that no longer names it, 21 is the
// device's own, 9 is new, and 10 and 11 are nested in a group.
TEST_F(CloudSyncFolderListTest, TemplateEntriesJoinTheListOnce) {
    CloudSync& sync = start();
    setLocalList({
        entry({{"id", DataSet(7)}, {"name", DataSet("Docs")}, {"isEnabled", DataSet(false)},
               {"localFolder", DataSet((root + "/Docs").c_str())}}),
        entry({{"id", DataSet(8)}, {"name", DataSet("Same")}, {"localFolder", DataSet((root + "/Same").c_str())}}),
        entry({{"id", DataSet(20)}, {"name", DataSet("Dropped")}, {"fromTemplate", DataSet(true)},
               {"localFolder", DataSet((root + "/Dropped").c_str())}}),
        entry({{"id", DataSet(21)}, {"name", DataSet("Own")}, {"localFolder", DataSet((root + "/Own").c_str())}}),
    });
    setTemplate({
        entry({{"id", DataSet(7)}, {"isEnabled", DataSet(true)}, {"isDefaultPath", DataSet(false)},
               {"localFolder", DataSet((root + "/Team/Docs").c_str())}, {"excludeFolders", texts({"tmp"})}}),
        entry({{"id", DataSet(8)}, {"isEnabled", DataSet(true)}, {"localFolder", DataSet((root + "/Same").c_str())}}),
        entry({{"id", DataSet(9)}, {"name", DataSet("New")}, {"isEnabled", DataSet(true)}}),
        entry({{"name", DataSet("Group")},
               {"children", [&] {
                    // The group itself has no id and must not show up in the result; its enabled
                    // child joins the list as if it stood at the top level, and the disabled one
                    // stays out.
                    DataSet children(DataSet::LIST, nullptr, nullptr, true);
                    children.add(entry({{"id", DataSet(10)}, {"name", DataSet("Child")}, {"isEnabled", DataSet(true)}}),
                                 -1, true);
                    children.add(entry({{"id", DataSet(11)}, {"name", DataSet("Off")}, {"isEnabled", DataSet(false)}}),
                                 -1, true);
                    return children;
                }()}}),
    });
    sync.joinFoldersListAndTemplateList();

    std::map<long long, DataSet> joined = joinedById();
    std::set<long long> ids;
    for (const auto& e : joined) ids.insert(e.first);
    // 20 is gone because its fromTemplate mark made it the template's to withdraw, while 21 has no
    // such mark and stays. 11 is missing because it is disabled and the device has no entry for
    // it.
    EXPECT_EQ(ids, (std::set<long long>{7, 8, 9, 10, 21}));
    EXPECT_EQ(member(joined[7], "isEnabled"), "true");
    EXPECT_EQ(member(joined[7], "fromTemplate"), "true");
    EXPECT_EQ(member(joined[7], "isDefaultPath"), "false");
    EXPECT_EQ(member(joined[7], "localFolder"), root + "/Team/Docs");
    EXPECT_STREQ(joined[7].get("excludeFolders").get(0).value(""), "tmp");
    EXPECT_EQ(member(joined[8], "localFolder"), root + "/Same");
    // The template gave no path for 9, so the default one is built from the sync root and the
    // name; the same goes for the child 10 below.
    EXPECT_EQ(member(joined[9], "localFolder"), root + "/New");
    EXPECT_EQ(member(joined[9], "fromTemplate"), "true");
    EXPECT_EQ(member(joined[10], "localFolder"), root + "/Child");
    EXPECT_EQ(member(joined[21], "fromTemplate"), "<null>");
    // Only 7 moved, from "/Docs" to "/Team/Docs". 8 was named by the template too but kept its
    // path, so its cached rows stay valid, and neither the new folders nor the dropped 20 are
    // entered.
    EXPECT_EQ(foldersToDelete(), (std::set<long long>{7}));
}

// A device without a folders list of its own gets one from the join only
// when the template gives it a folder: an empty list would take in the home
// folder asked for at the switch-on, and the list the device then writes
// would drop it.
TEST_F(CloudSyncFolderListTest, WithoutAListOfItsOwnTheDeviceGetsOneOnlyWithTemplateFolders) {
    CloudSync& sync = start();
    setTemplate({});
    sync.joinFoldersListAndTemplateList();
    // The check is made on the list itself, because joinedById() would give an empty map for an
    // empty list as well.
    EXPECT_EQ(sync.getCloudSyncFoldersList(), DataSet::NullDataSet) << "nothing to join";

    setTemplate({entry({{"id", DataSet(9)}, {"name", DataSet("New")}, {"isEnabled", DataSet(true)}})});
    sync.joinFoldersListAndTemplateList();
    EXPECT_EQ(joinedById().count(9), 1u);
}

// Overlap counts in both directions: 12 lies inside the synced folder and 13 holds it. 14 shares
// only the leading text, "/Shared" in "/SharedToo", and must pass, so whole path parts have to be
// compared.
TEST_F(CloudSyncFolderListTest, ATemplatePathOverlappingASyncedFolderIsNotAdded) {
    CloudSync& sync = start();
    addSyncedFolder(1, root + "/Shared");
    setTemplate({
        entry({{"id", DataSet(12)}, {"name", DataSet("Inside")}, {"isEnabled", DataSet(true)},
               {"localFolder", DataSet((root + "/Shared/Sub").c_str())}}),
        entry({{"id", DataSet(13)}, {"name", DataSet("Around")}, {"isEnabled", DataSet(true)},
               {"localFolder", DataSet(root.c_str())}}),
        entry({{"id", DataSet(14)}, {"name", DataSet("Apart")}, {"isEnabled", DataSet(true)},
               {"localFolder", DataSet((root + "/SharedToo").c_str())}}),
    });
    // The capture has to begin before the join, or the refusal's trace line would be missed.
    TraceCapture trace;
    sync.joinFoldersListAndTemplateList();
    std::map<long long, DataSet> joined = joinedById();
    EXPECT_EQ(joined.count(12), 0u);
    EXPECT_EQ(joined.count(13), 0u);
    EXPECT_EQ(joined.count(14), 1u);
    EXPECT_NE(trace.captured().find("Permission denied for template folder path " + root +
                                    "/Shared/Sub for folder name Inside, id 12"),
              std::string::npos)
        << trace.captured();
}

// Of several entries with the home scope only the first takes the template's path, excludes and
// mark; the second keeps its own path and stays unmarked. The move from "/OldHome" to "/Home" puts
// id 1 in the delete table. The template's folders list is empty here, so the home settings must
// be applied without it.
TEST_F(CloudSyncFolderListTest, TheTemplatesHomeSettingsGoToTheFirstHomeEntry) {
    CloudSync& sync = start();
    setLocalList({
        entry({{"id", DataSet(1)}, {"name", DataSet("Home")}, {"scope", DataSet("home")},
               {"localFolder", DataSet((root + "/OldHome").c_str())}}),
        entry({{"id", DataSet(2)}, {"name", DataSet("Home2")}, {"scope", DataSet("home")},
               {"localFolder", DataSet((root + "/Second").c_str())}}),
    });
    DataSet home(DataSet::OBJ, "HomeFolderSettings");
    home.setAttribute("syncHomeFolder", DataSet(true));
    home.setAttribute("localFolder", DataSet((root + "/Home").c_str()));
    home.setAttribute("excludeFolders", texts({"Cache", "Trash"}));
    setTemplate({}, home);
    sync.joinFoldersListAndTemplateList();
    std::map<long long, DataSet> joined = joinedById();
    EXPECT_EQ(member(joined[1], "localFolder"), root + "/Home");
    EXPECT_EQ(member(joined[1], "fromTemplate"), "true");
    EXPECT_EQ(member(joined[1], "isDefaultPath"), "false");
    EXPECT_STREQ(joined[1].get("excludeFolders").get(1).value(""), "Trash");
    EXPECT_EQ(member(joined[2], "localFolder"), root + "/Second");
    EXPECT_EQ(member(joined[2], "fromTemplate"), "<null>");
    EXPECT_EQ(foldersToDelete(), (std::set<long long>{1}));
}

// The first row differs from the synced path in case alone, the third reaches it through a
// symbolic link, and "Users" is its parent; all three overlap. "Sync2" and "Users/b" are mere
// neighbours. "Docs" does not exist, so the check must also work for a path whose last part is
// missing.
TEST_F(CloudSyncFolderListTest, OverlapIsFoundInCanonicalFormIgnoringCase) {
    CloudSync& sync = start();
    const std::string synced = temp / "Users/a/Sync";
    ASSERT_EQ(::mkdir((temp / "Users").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((temp / "Users/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(synced.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(synced.c_str(), (temp / "link").c_str()), 0);
    addSyncedFolder(1, synced);
    struct Case {
        std::string path;
        bool overlaps;
    } cases[] = {
        {temp / "users/A/sync/Docs", true},
        {temp / "Users/a/Sync2", false},
        {temp / "link/Docs", true},
        {temp / "Users", true},
        {temp / "Users/b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(sync.pathIsSynced(c.path), c.overlaps) << c.path;
}

// The portal names the paths; only the user's home and the sync root are
// open to it. Runs itself again under nss_wrapper with a user of its own,
// whose home lies in the test's folder.
TEST_F(CloudSyncFolderListTest, TemplatePathsStayInTheUsersHomeOrTheSyncRoot) {
    // The variable carries the home folder and also tells the two runs apart: it is unset in the
    // outer run, which prepares the user and starts the child, and set in the child, which does
    // the real checks.
    const char* home = std::getenv("ZOVRA_CLOUDSYNC_TEST_HOME");
    if (!home) {
        if (!nsswrapper::usable()) GTEST_SKIP() << "nss_wrapper is missing or cannot run under the sanitizers";
        const std::string aliceHome = temp / "home/alice";
        ASSERT_EQ(::mkdir((temp / "home").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(aliceHome.c_str(), 0755), 0);
        temp.writeFile("passwd", "alice:x:5001:5001:Alice:" + aliceHome + ":/bin/sh\n");
        temp.writeFile("group", "alice:x:5001:\n");
        ChildProcess::Launch launch;
        // The same test binary is run again with a filter for this test alone. If the test is
        // renamed, the filter has to follow.
        launch.argv = {"/proc/self/exe",
                       "--gtest_filter=CloudSyncFolderListTest.TemplatePathsStayInTheUsersHomeOrTheSyncRoot"};
        // The loader reads LD_PRELOAD when a process starts, so the wrapper cannot be brought into
        // the process that is already running; this is why a child is needed.
        launch.setEnv = {{"LD_PRELOAD", nsswrapper::kLibrary},
                         {"NSS_WRAPPER_PASSWD", temp / "passwd"},
                         {"NSS_WRAPPER_GROUP", temp / "group"},
                         {"ZOVRA_CLOUDSYNC_TEST_HOME", aliceHome}};
        launch.outputFile = temp / "run.txt";
        ChildProcess run(launch);
        EXPECT_EQ(run.waitExit(120000), 0) << temp.readFile("run.txt");
        // An exit code of 0 is not enough, since a run that skipped the test or matched none can
        // end with it as well. The summary has to name one passed test.
        EXPECT_NE(temp.readFile("run.txt").find("[  PASSED  ] 1 test"), std::string::npos) << temp.readFile("run.txt");
        return;
    }
    const std::string aliceHome = home;
    // Makes a way out of the home folder whose text still begins with the home folder; row 5 goes
    // through it.
    ASSERT_EQ(::symlink("/etc", (aliceHome + "/evil").c_str()), 0);
    // HOME is pointed away from alice's folder, so "$HOME/x" expands to a place outside both
    // permitted roots and row 3 has to be refused.
    setenv("HOME", "/root", 1);
    unsetenv("ZOVRA_CLOUDSYNC_UNSET");
    CloudSync& sync = start();
    // The session's user name is what "$PRIMARYUSER" is resolved from, by way of the wrapped
    // passwd file with alice's home in it.
    ASSERT_TRUE(database.db->setWithTransaction("/config/agent/serverLogin/sessionUsername", DataSet("alice")));
    // Rows 2 to 6 must be refused: an absolute path elsewhere, a variable leading elsewhere, dots
    // climbing out, a link leading out, and a variable that is not set. Row 7 is the home folder
    // itself and holds the path of row 1, yet both are accepted, as the engine has no synced
    // folder here for them to overlap.
    struct Case {
        long long id;
        const char* localFolder;
        bool accepted;
    } cases[] = {
        {1, "$PRIMARYUSER/Zovra/Docs", true},
        {2, "/etc/cron.d", false},
        {3, "$HOME/x", false},
        {4, "$PRIMARYUSER/../../etc", false},
        {5, "$PRIMARYUSER/evil/cron.d", false},
        {6, "$ZOVRA_CLOUDSYNC_UNSET/x", false},
        {7, "$PRIMARYUSER", true},
    };
    // The list is put together by hand because setTemplate() takes an initializer list, which
    // cannot be filled from a table in a loop.
    DataSet list(DataSet::LIST, nullptr, nullptr, true);
    for (const Case& c : cases)
        list.add(entry({{"id", DataSet(c.id)}, {"name", DataSet("F")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet(c.localFolder)}}),
                 -1, true);
    DataSet topic(DataSet::OBJ, "TemplateFoldersListTopic");
    topic.setAttribute("foldersList", list);
    DataSet templateSet(DataSet::OBJ, "ConfigTemplate");
    templateSet.setAttribute("foldersListTopic", topic);
    ASSERT_TRUE(database.db->setWithTransaction("/config/template", templateSet));

    TraceCapture trace;
    sync.joinFoldersListAndTemplateList();
    std::map<long long, DataSet> joined = joinedById();
    size_t refused = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(joined.count(c.id), c.accepted ? 1u : 0u) << c.localFolder;
        if (!c.accepted) ++refused;
    }
    // The list keeps the path as the template wrote it, with the variable unexpanded; the real
    // path is worked out when it is asked for.
    EXPECT_EQ(member(joined[1], "localFolder"), "$PRIMARYUSER/Zovra/Docs");
    EXPECT_EQ(sync.getFolderRealPath("$PRIMARYUSER/Zovra/Docs"), aliceHome + "/Zovra/Docs");
    // Five rows are refused, so the line has to appear five times: a missing one would mean a
    // silent refusal, an extra one a warning about an accepted path.
    EXPECT_EQ(countOf(trace.captured(), kIllegalLine), refused) << trace.captured();
}

// Adding a folder whose root is missing makes the directory, but for a template's folder only
// below the sync root. The device's own folder may be made elsewhere, as the third row shows with
// the same parent as the second.
TEST_F(CloudSyncFolderListTest, ATemplateFoldersMissingRootIsMadeOnlyInsideTheSyncRoot) {
    CloudSync& sync = start();
    ASSERT_EQ(::mkdir((temp / "outside").c_str(), 0755), 0);
    struct Case {
        std::string path;
        bool fromTemplate;
        bool made;
    } cases[] = {
        {root + "/Made", true, true},
        {temp / "outside/Made", true, false},
        {temp / "outside/Own", false, true},
    };
    long long id = 1;
    for (const Case& c : cases) {
        addSyncedFolder(id, c.path, c.fromTemplate);
        struct stat st;
        EXPECT_EQ(::stat(c.path.c_str(), &st) == 0, c.made) << c.path;
        // Status 6 is expected exactly when the directory was not made, so the refusal can be seen
        // on the folder object too.
        EXPECT_EQ(sync.getFolderData(id)->getStatus().getStatus() == 6, !c.made) << c.path;
        ++id;
    }
}

// The check works on paths alone and needs no engine. A path may end in parts that do not exist
// yet, but it must be absolute, without ".", "..", doubled or trailing slashes, and must not pass
// through a link or a plain file.
TEST(TemplatePathConfinementTest, OnlyCanonicalPathsInsideARootPass) {
    TempDir temp;
    const std::string rootDir = temp / "root";
    ASSERT_EQ(::mkdir(rootDir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((rootDir + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/etc", (rootDir + "/out").c_str()), 0);
    // This link stays within the root, and "/in/x" is refused all the same: a path through a link
    // is not in canonical form, wherever the link leads.
    ASSERT_EQ(::symlink((rootDir + "/real").c_str(), (rootDir + "/in").c_str()), 0);
    temp.writeFile("root/file", "x");
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {rootDir, true},
        {rootDir + "/real/new/deeper", true},
        {rootDir + "/missing", true},
        {rootDir + "/out", false},
        {rootDir + "/out/cron.d", false},
        {rootDir + "/in/x", false},
        {rootDir + "/file/x", false},
        {rootDir + "/../etc", false},
        {rootDir + "/./x", false},
        {rootDir + "//x", false},
        {rootDir + "/x/", false},
        {rootDir + "2", false},
        {"relative/x", false},
        {"", false},
        {"/etc", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TemplatePathConfinement::isAllowed(c.path, {rootDir}), c.allowed) << c.path;
    // The roots are checked as well. "/" would permit everything and "root" is relative, so
    // neither permits anything, and with no roots at all every path is refused.
    EXPECT_FALSE(TemplatePathConfinement::isAllowed("/etc/x", {"/"}));
    EXPECT_FALSE(TemplatePathConfinement::isAllowed(rootDir + "/x", {"root"}));
    EXPECT_FALSE(TemplatePathConfinement::isAllowed(rootDir + "/x", {}));
}

}  // namespace
