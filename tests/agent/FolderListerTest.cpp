// The folder listings of the backup selection views, registered on the real
// configuration database as the local backup listener registers them and
// run through client sessions: the logical root, the request checks, the
// expansion chain, the entry limit, the override's hiding and marking, the
// offline shares, and what a session's user may see.
#include "tests/agent/AgentTestSupport.h"

#include "agent/localBackup/FileTypesFilters.h"
#include "agent/localBackup/ListerOverride.h"
#include "common/Exception.h"
#include "common/NetworkSharesHandler.h"
#include "db/NASSession.h"
#include "libcloudBackup/backupSets/BackupDataExtender.h"
#include "libcloudBackup/logicalFS/LogicalFSListener.h"
#include "libmodules/FolderLister.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

using agenttest::AgentDBFixture;

namespace {

// SetUp registers the commands by class name, and these are the paths where run() executes them:
// the bare metal path for the one BMSettings command, the other for the three of BackupSettings.
const char* const kSettingsPath = "/config/backup";
const char* const kBareMetalPath = "/config/backup/bareMetal";

// Stands in for the real listener and answers only the question of which shares are configured.
// Tests assign the public vector directly, even after the extender was built, because the extender
// holds a pointer to this object.
class SharesListener : public LogicalFSListener {
public:
    void updateLogicalFileSystem(const VolumeMap&, const ShareMap&, DataSet, bool) override {}
    void updateBackupMaps(const VolumeMap&, const ShareMap&, DataSet) override {}
    std::vector<std::string> getConfiguredShares() override { return shares; }
    std::vector<std::string> shares;
};

// The arguments of one listing; a member left at its default is not sent at all. The tests fill it
// by position, so a new member belongs at the end, or the existing initialisers change their
// meaning.
struct Params {
    std::string path;
    // A null pointer sends no expandFrom, while an empty string sends an empty one; the request
    // table has a row for the latter.
    const char* expandFrom = nullptr;
    int withFiles = -1;  // -1 absent
    bool onlyFiles = false;
    bool forCloudSync = false;
    bool withProps = false;
};

// The outcome of one command. The error stays empty on success and otherwise holds the text of the
// exception.
struct Answer {
    DataSet level;
    std::string error;
};

std::string text(const DataSet& entry, const char* member) {
    DataSet value = entry.getAttributeNoThrow(member);
    return value == DataSet::NullDataSet ? "<none>" : value.value("");
}

// Keeps the order of the listing, so callers that do not care about it sort. A null level gives an
// empty list just as an empty level does; a test that has to tell the two apart compares with
// NullDataSet itself.
std::vector<std::string> names(const DataSet& level) {
    std::vector<std::string> out;
    if (level == DataSet::NullDataSet) return out;
    for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it) out.push_back(text(*it, "name"));
    return out;
}

DataSet entryNamed(const DataSet& level, const std::string& name) {
    for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it)
        if (text(*it, "name") == name) return *it;
    return DataSet::NullDataSet;
}

bool holds(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Sets up four listers on the database and a small folder tree on disk. Tests mostly go through
// run(), which executes a registered command in a session, and call a lister or the extender
// directly only for what a command cannot show.
class FolderListerTest : public AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        start();
        // As the local backup listener makes and registers them.
        foldersOverride = std::make_unique<ListerOverride>(false);
        backupSetOverride = std::make_unique<ListerOverride>(false);
        // The one override made with true: its lister shows the logical root and nothing below it.
        volumesOverride = std::make_unique<ListerOverride>(true);
        // The extender takes the address of the member, so a share list assigned later in a test
        // is the one it sees.
        extender = std::make_unique<BackupDataExtender>(&shares);
        backupFolders = std::make_unique<FolderLister>(foldersOverride.get(), &networkShares, "root",
                                                       "All volumes", nullptr);
        // Shares its override with backupFolders, so a setting left behind by one lister could
        // show up in the other; the last row of the request table checks that. It is given no
        // shares, root name or label of its own.
        listFolders = std::make_unique<FolderLister>(foldersOverride.get(), nullptr, nullptr, nullptr, nullptr);
        // The only lister with an extender, and so the only one that can show selected shares
        // which are not there.
        backupSet = std::make_unique<FolderLister>(backupSetOverride.get(), &networkShares, "root", "All volumes",
                                                   extender.get());
        volumes = std::make_unique<FolderLister>(volumesOverride.get(), nullptr, "root", "All volumes", nullptr);
        // The database is given bare pointers to the listers, so TearDown has to unregister every
        // command before they are destroyed.
        db->registerCommandListener("BMSettings", "backupVolumes", volumes.get(), CMD_PERM_CHANGE, "");
        db->registerCommandListener("BackupSettings", "backupFolders", backupFolders.get(), CMD_PERM_CHANGE, "");
        db->registerCommandListener("BackupSettings", "listBackupFolders", backupSet.get(), CMD_PERM_CHANGE, "");
        db->registerCommandListener("BackupSettings", "listFolders", listFolders.get(), CMD_PERM_CHANGE, "");
        // The session that run() uses when a test names none.
        internal.reset(NASSession::generateSession(db, SessionPeer::internal("test"), "admin", PERM_FULL, "local",
                                                   "", 2, SessionFlags::standard()));
        // Other users must be able to pass through the temporary folder. Otherwise the permission
        // test would see alice refused here, and not at the folder it means to test.
        ASSERT_EQ(0, chmod(mTemp.path().c_str(), 0755));
        tree = mTemp / "tree";
        // Parents stand before their children, because mkdir creates a single level.
        for (const char* dir : {"tree", "tree/Users", "tree/Data", "tree/proc", "tree/backups", "tree/deep",
                                "tree/deep/one", "tree/deep/one/two", "tree/deep/side"})
            ASSERT_EQ(0, mkdir((mTemp / dir).c_str(), 0755)) << dir;
        // The upper-case DOC and the name without an extension serve the type filter test, and the
        // four bytes of content are the size that another test expects.
        for (const char* file : {"tree/a.DOC", "tree/x.txt", "tree/x.pdf", "tree/notes", "tree/deep/one/f1"})
            mTemp.writeFile(file, "data");
    }

    void TearDown() override {
        for (const char* command : {"backupFolders", "listBackupFolders", "listFolders"})
            db->unregisterCommandListener("BackupSettings", command, "");
        db->unregisterCommandListener("BMSettings", "backupVolumes", "");
        // The session was made on db, so it goes before the base class takes the fixture down.
        internal.reset();
        AgentDBFixture::TearDown();
    }

    // Builds the command from the members that were set, executes it and turns an exception into
    // text, so a test can compare refusals and listings in the same way.
    Answer run(const char* command, const Params& p, NASSession* session = nullptr) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("path", DataSet(p.path.c_str()));
        if (p.expandFrom) param.setAttribute("expandFrom", DataSet(p.expandFrom));
        // Three states: -1 sends nothing, 0 sends false and 1 sends true. Absent and false differ,
        // since onlyFiles is accepted with the first and refused with the second.
        if (p.withFiles >= 0) param.setAttribute("withFiles", DataSet(p.withFiles == 1));
        if (p.onlyFiles) param.setAttribute("onlyFiles", DataSet(true));
        if (p.forCloudSync) param.setAttribute("forCloudSync", DataSet(true));
        if (p.withProps) param.setAttribute("withProps", DataSet(true));
        DataSet cmd(DataSet::OBJ);
        cmd.setAttribute("name", DataSet(command));
        cmd.setAttribute("param", param);
        const char* path = std::string(command) == "backupVolumes" ? kBareMetalPath : kSettingsPath;
        Answer answer;
        try {
            answer.level = (session ? session : internal.get())->execute(path, cmd);
        } catch (const std::exception& e) {
            answer.error = e.what();
        }
        return answer;
    }

    // The logical path of a folder of the test's tree in the backupFolders
    // lister: its root, the override's root, then the real path.
    std::string logical(const std::string& realPath) const { return "/root/root" + realPath; }

    // The listers hold pointers to the overrides, the extender and the network shares, and the
    // extender holds one to shares. Members are destroyed in reverse order, so whatever is pointed
    // to must stay declared before its user.
    SharesListener shares;
    NetworkSharesHandler networkShares;
    std::unique_ptr<ListerOverride> foldersOverride, backupSetOverride, volumesOverride;
    std::unique_ptr<BackupDataExtender> extender;
    std::unique_ptr<FolderLister> backupFolders, listFolders, backupSet, volumes;
    std::unique_ptr<NASSession> internal;
    std::string tree;
};

// The rows for the test's tree show how the flags combine: with neither flag it lists its 5
// folders, with withFiles set to 1 all 9 entries, and with onlyFiles the 4 files.
TEST_F(FolderListerTest, RequestsAnswerTheirLevelOrTheirRefusal) {
    struct Case {
        const char* command;
        Params params;
        std::vector<std::string> names;  // checked when error is empty
        // Only a part of the message has to match, so a row may leave out the path that the real
        // text includes.
        std::string error;
    } cases[] = {
        {"backupFolders", {"/"}, {"root"}, ""},
        {"backupFolders", {"/root"}, {"root"}, ""},
        {"backupFolders", {"/x"}, {}, "Path must start with root"},
        {"backupFolders", {"/root", nullptr, -1, false, false, true}, {}, "Extended properties are not supported"},
        {"backupFolders", {"/root/../.."}, {}, "Invalid path argument"},
        {"backupFolders", {"/root", nullptr, 1, true}, {},
         "Wrong list parameters - 'files and folders' and 'only files' cannot be combined"},
        {"backupFolders", {"/root", nullptr, 0, true}, {},
         "Wrong list parameters - 'only folders' and 'only files' cannot be combined"},
        {"backupFolders", {logical(tree + "/Data"), "/root/Users"}, {}, "The expansion base is not a subset of the path"},
        {"backupFolders", {logical(tree + "/Data"), ""}, {"root"}, ""},
        {"backupFolders", {logical(tree), nullptr, 1}, {"Users", "Data", "proc", "backups", "deep", "a.DOC", "x.txt",
                                                         "x.pdf", "notes"}, ""},
        {"backupFolders", {logical(tree), nullptr, -1, true}, {"a.DOC", "x.txt", "x.pdf", "notes"}, ""},
        {"backupFolders", {logical(tree)}, {"Users", "Data", "proc", "backups", "deep"}, ""},
        // A folder that vanished lists the top level.
        {"backupFolders", {logical(tree + "/gone")}, {"root"}, ""},
        {"listFolders", {"/root" + tree}, {"Users", "Data", "proc", "backups", "deep"}, ""},
        // Cloud sync: the names go straight to the file system, no backups.
        {"listFolders", {tree, nullptr, -1, false, true}, {"Users", "Data", "proc", "deep"}, ""},
        {"backupFolders", {logical(tree + "/x.txt")}, {}, "does not exist or is currently not accessible."},
        // After a cloud-sync listing on the same override.
        {"backupFolders", {logical(tree + "/deep")}, {"one", "side"}, ""},
    };
    // The rows run in order on the same listers, so a later row also shows that the earlier ones
    // left nothing behind.
    for (const Case& c : cases) {
        const Answer answer = run(c.command, c.params);
        const std::string where = std::string(c.command) + " " + c.params.path;
        // A row with an error is finished once the text is found; its names are not looked at.
        if (!c.error.empty()) {
            EXPECT_NE(std::string::npos, answer.error.find(c.error)) << where << ": " << answer.error;
            continue;
        }
        ASSERT_EQ("", answer.error) << where;
        // Both sides are sorted because the order in which a directory returns its entries is not
        // fixed.
        std::vector<std::string> got = names(answer.level), want = c.names;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, got) << where;
    }
}

TEST_F(FolderListerTest, TheLogicalRootAndTheLevelBelowIt) {
    // The path "/" lists the lister's own root as its single entry, one level above the file
    // system.
    const DataSet top = run("backupFolders", {"/"}).level;
    ASSERT_EQ(1u, names(top).size());
    const DataSet root = entryNamed(top, "root");
    EXPECT_STREQ("FSFolder", root.getClass());
    EXPECT_EQ("All volumes", text(root, "displayName"));
    EXPECT_EQ("folder", text(root, "type"));
    EXPECT_EQ("/root", text(root, "fullpath"));
    EXPECT_EQ("true", text(root, "hasSubfolders"));
    // This entry is only a logical name and carries no time, unlike the volume one level below,
    // which stands for a real folder.
    EXPECT_EQ("<none>", text(root, "modificationTime"));

    // The entry below has the same name but is another thing: the override's root, shown as "/"
    // and of type volume. That is why real paths begin with /root/root.
    const DataSet below = entryNamed(run("backupFolders", {"/root"}).level, "root");
    EXPECT_EQ("/", text(below, "displayName"));
    EXPECT_EQ("volume", text(below, "type"));
    EXPECT_EQ("/root/root", text(below, "fullpath"));
    EXPECT_EQ("true", text(below, "hasSubfolders"));
    EXPECT_NE("<none>", text(below, "modificationTime"));
    EXPECT_EQ("<none>", text(below, "constraint"));

    // The file system's top level: the kernel's pseudo file systems stay out.
    const std::vector<std::string> slash = names(run("backupFolders", {"/root/root"}).level);
    // Either name will do, so the check does not depend on one particular folder.
    EXPECT_TRUE(holds(slash, "tmp") || holds(slash, "etc"));
    for (const char* hidden : {"proc", "sys", "dev"}) EXPECT_FALSE(holds(slash, hidden)) << hidden;
    // A cloud-sync listing of the lister's root is the file system's top level.
    const std::vector<std::string> direct = names(run("backupFolders", {"/root", nullptr, -1, false, true}).level);
    // A machine may have a real folder /root, and then both listings show it. What must not happen
    // is that "root" appears only in the direct listing, because then it would be the logical
    // entry.
    EXPECT_FALSE(holds(direct, "root") && !holds(slash, "root"));
    EXPECT_TRUE(holds(direct, "etc"));
    EXPECT_FALSE(holds(direct, "proc"));
}

TEST_F(FolderListerTest, EntriesCarryTheirFileFacts) {
    const DataSet level = run("backupFolders", {logical(tree), nullptr, 1}).level;
    const DataSet file = entryNamed(level, "x.txt");
    EXPECT_EQ("file", text(file, "type"));
    EXPECT_EQ("4", text(file, "size"));
    // A file has no such member at all, whereas an empty folder such as Users has it with the
    // value false.
    EXPECT_EQ("<none>", text(file, "hasSubfolders"));
    EXPECT_EQ(logical(tree) + "/x.txt", text(file, "fullpath"));
    const DataSet deep = entryNamed(level, "deep");
    EXPECT_EQ("folder", text(deep, "type"));
    EXPECT_EQ("true", text(deep, "hasSubfolders"));
    EXPECT_EQ("<none>", text(deep, "size"));
    EXPECT_EQ("false", text(entryNamed(level, "Users"), "hasSubfolders"));
    // Only the length is checked, since the time itself depends on when the test ran.
    EXPECT_EQ(19u, text(deep, "modificationTime").size());
}

TEST_F(FolderListerTest, AnExpansionListsFilesOnlyAtTheLastLevel) {
    const std::string base = logical(tree);
    // The expansion starts at the tree and ends at deep/one, so the answer is the tree's own
    // level, with "deep" holding its children and "one" inside it holding its own.
    const Answer answer = run("backupFolders", {logical(tree + "/deep/one"), base.c_str(), 1});
    ASSERT_EQ("", answer.error);
    const DataSet top = answer.level;
    // Files were asked for, yet an upper level leaves them out; they appear only in the level of
    // the path's last folder.
    EXPECT_FALSE(holds(names(top), "x.txt"));
    const DataSet deep = entryNamed(top, "deep");
    EXPECT_STREQ("FSExpandedFolder", deep.getClass());
    // A folder beside the path stays a plain one; just those on the path are expanded.
    EXPECT_STREQ("FSFolder", entryNamed(top, "Users").getClass());
    const DataSet deepLevel = deep.getAttribute("children");
    std::vector<std::string> deepNames = names(deepLevel);
    std::sort(deepNames.begin(), deepNames.end());
    EXPECT_EQ((std::vector<std::string>{"one", "side"}), deepNames);
    const DataSet one = entryNamed(deepLevel, "one");
    EXPECT_STREQ("FSExpandedFolder", one.getClass());
    std::vector<std::string> last = names(one.getAttribute("children"));
    std::sort(last.begin(), last.end());
    EXPECT_EQ((std::vector<std::string>{"f1", "two"}), last);

    // With only files the upper levels hold no folders to walk through.
    const Answer files = run("backupFolders", {logical(tree + "/deep/one"), base.c_str(), -1, true});
    // The message names "deep", the first step that could not be found, and not the full path that
    // was asked for.
    EXPECT_EQ("The path \"" + logical(tree) + "/deep\" does not exist or is currently not accessible.", files.error);
}

TEST_F(FolderListerTest, ALevelStopsAtFiveThousandEntries) {
    const std::string big = mTemp / "big";
    ASSERT_EQ(0, mkdir(big.c_str(), 0755));
    // 6000 is well above the limit, so the 5000 names counted below come from the cut and not from
    // the folder's size.
    for (int i = 0; i < 6000; ++i) mTemp.writeFile("big/f" + std::to_string(i), "");
    TraceCapture trace;
    const Answer answer = run("backupFolders", {logical(big), nullptr, 1});
    ASSERT_EQ("", answer.error);
    EXPECT_EQ(5000u, names(answer.level).size());
    // The answer is cut without an error, so the trace is where the limit shows.
    EXPECT_NE(std::string::npos, trace.captured().find("Could not display more than 5000 entries in directory"));
}

// Where the link count tells nothing the lister looks at ten entries.
TEST_F(FolderListerTest, SubfoldersAreLookedForInTenEntriesAtMost) {
    const std::string dir = mTemp / "ten";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    // An empty folder has no subfolders, and neither has one with ten plain files, which can still
    // be looked through in full.
    EXPECT_FALSE(backupFolders->hasChildren(dir));
    for (int i = 0; i < 10; ++i) mTemp.writeFile("ten/f" + std::to_string(i), "");
    EXPECT_FALSE(backupFolders->hasChildren(dir));
    mTemp.writeFile("ten/eleventh", "");
    // The eleventh entry is a file as well, yet the answer turns to true: beyond ten entries the
    // lister assumes subfolders instead of searching on. For a large folder true is therefore an
    // assumption.
    EXPECT_TRUE(backupFolders->hasChildren(dir));
    EXPECT_TRUE(backupFolders->hasChildren(tree + "/deep"));
    // A folder that does not exist answers false and does not throw.
    EXPECT_FALSE(backupFolders->hasChildren(mTemp / "missing"));
}

TEST_F(FolderListerTest, TheOverrideMarksFilesTheTypeFiltersKeepOut) {
    struct Case {
        // Extensions to keep out, and extensions to let through to the exclusion of others. Case
        // and a leading dot do not matter: "doc" catches a.DOC and ".TXT" catches x.txt.
        std::vector<const char*> excluded, matching;
        // The file "notes" is in no row, not even where only "pdf" is let through: a name without
        // an extension is not marked.
        std::vector<std::string> marked;
    } cases[] = {
        {{"doc"}, {}, {"a.DOC"}},
        {{}, {"pdf"}, {"a.DOC", "x.txt"}},
        {{".TXT"}, {"pdf", "doc"}, {"x.txt"}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        DataSet excluded(DataSet::LIST), matching(DataSet::LIST);
        for (const char* e : c.excluded) excluded.add(DataSet(e));
        for (const char* m : c.matching) matching.add(DataSet(m));
        // An empty list is passed as null, which stands for no filter, as the last row shows by
        // marking nothing.
        SetFileTypesFilters(c.matching.empty() ? DataSet::NullDataSet : matching,
                            c.excluded.empty() ? DataSet::NullDataSet : excluded);
        // The override is given its sets anew for each row, before the listing, so that a row does
        // not run with the filters of the one before.
        foldersOverride->setParams(FileTypesSet(GetFileTypesFilters(1)), FileTypesSet(GetFileTypesFilters(0)));
        const DataSet level = run("backupFolders", {logical(tree), nullptr, 1}).level;
        std::vector<std::string> marked;
        for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it) {
            if (text(*it, "constraint") == "<none>") continue;
            // Any other constraint would fail here, so this also shows that none of the folders
            // carries one.
            EXPECT_EQ("excludedByFileType", text(*it, "constraint"));
            marked.push_back(text(*it, "name"));
        }
        std::sort(marked.begin(), marked.end());
        EXPECT_EQ(c.marked, marked) << c.excluded.size() << " " << c.matching.size();
        // Files are never hidden by type; a folder named proc below the top stays.
        EXPECT_EQ(9u, names(level).size());
    }
    // The filters are set through a free function and belong to no object of the fixture, so they
    // are cleared for the tests that run after this one.
    SetFileTypesFilters(DataSet::NullDataSet, DataSet::NullDataSet);
}

TEST_F(FolderListerTest, TheLogicalOnlyListerShowsTheRootAndNothingBelow) {
    const DataSet top = run("backupVolumes", {"/root"}).level;
    ASSERT_EQ((std::vector<std::string>{"root"}), names(top));
    const DataSet root = entryNamed(top, "root");
    EXPECT_EQ("notSelectable", text(root, "constraint"));
    // The root is a volume with folders in it, but this lister answers false, in keeping with the
    // empty level it gives below.
    EXPECT_EQ("false", text(root, "hasSubfolders"));
    const Answer below = run("backupVolumes", {"/root/root"});
    ASSERT_EQ("", below.error);
    EXPECT_TRUE(names(below.level).empty());
    // The answer is an empty level and not null. The names alone would not show that, since
    // names() gives an empty list for both.
    EXPECT_NE(DataSet::NullDataSet, below.level);
}

TEST_F(FolderListerTest, ASelectedShareThatIsMissingShowsOfflineWithNothingBelow) {
    // "root" matches the volume that the lister finds itself, and "B" matches nothing on this
    // machine.
    shares.shares = {"root", "B"};
    const DataSet top = run("listBackupFolders", {"/root"}).level;
    // Not sorted on purpose: the share that is missing comes after the volumes that were found.
    ASSERT_EQ((std::vector<std::string>{"root", "B"}), names(top));
    EXPECT_EQ("offlineShare", text(entryNamed(top, "B"), "type"));
    EXPECT_EQ("volume", text(entryNamed(top, "root"), "type"));
    const std::vector<std::string> path = {"root", "B"};
    // The level is asked of the lister directly, with the path already split into its parts. An
    // offline share has to give an empty level here, neither null nor an exception.
    const DataSet below = backupSet->expandOneLevel(path.begin(), path.end(), "/root/B/", FolderLister::Filter());
    ASSERT_NE(DataSet::NullDataSet, below);
    EXPECT_TRUE(names(below).empty());

    // Found again: no longer offline.
    std::vector<FolderLister::DirEntry> entries(2);
    entries[0].name = "root";
    entries[1].name = "B";
    std::vector<std::string> types;
    extender->addSelectedMissingDrives(entries, types);
    EXPECT_EQ(2u, entries.size());
    EXPECT_TRUE(types.empty());
    EXPECT_FALSE(extender->isVolumeOffline("B"));
    // The lister has to agree with the extender, so that B can be opened again.
    EXPECT_TRUE(backupSet->isVolumeAvailable(path.begin(), path.end()));
}

// What a session's user may read decides what it sees. Runs itself again
// under nss_wrapper, whose files give the users.
TEST_F(FolderListerTest, ASessionSeesOnlyWhatItsUserMayRead) {
    // The variable tells the two runs apart. The first run has to start a second process, because
    // a preloaded library takes effect only when a process starts.
    if (!std::getenv("ZOVRA_LISTER_NSS")) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to check as other users";
        if (!nsswrapper::usable()) GTEST_SKIP() << "nss_wrapper is missing or cannot run under the sanitizers";
        // The accounts that the second run knows. "mallory" is left out on purpose and serves
        // below as the unknown user.
        mTemp.writeFile("passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:5101:5101:a:/:/bin/false\n"
                                  "bob:x:5102:5102:b:/:/bin/false\n");
        mTemp.writeFile("group", "root:x:0:\nalice:x:5101:\nbob:x:5102:\n");
        ChildProcess::Launch launch;
        // The filter limits the second process to this one test.
        launch.argv = {"/proc/self/exe", "--gtest_filter=FolderListerTest.ASessionSeesOnlyWhatItsUserMayRead"};
        launch.setEnv = {{"LD_PRELOAD", nsswrapper::kLibrary},
                         {"NSS_WRAPPER_PASSWD", mTemp / "passwd"},
                         {"NSS_WRAPPER_GROUP", mTemp / "group"},
                         {"ZOVRA_LISTER_NSS", "1"}};
        launch.outputFile = mTemp / "run.txt";
        ChildProcess child(launch);
        EXPECT_EQ(0, child.waitExit(120000)) << mTemp.readFile("run.txt");
        // The exit code alone is not enough, because a run that skipped the test or matched none
        // would also end with 0; the line shows that one test really passed.
        EXPECT_NE(std::string::npos, mTemp.readFile("run.txt").find("[  PASSED  ] 1 test")) << mTemp.readFile("run.txt");
        // Everything below runs only in the second process.
        return;
    }
    const std::string bobs = tree + "/bobs";
    // With mode 0700 and bob as the owner, alice may neither list this folder nor pass through it,
    // while root still can.
    ASSERT_EQ(0, mkdir(bobs.c_str(), 0700));
    mTemp.writeFile("tree/bobs/secret.txt", "x");
    ASSERT_EQ(0, chown(bobs.c_str(), 5102, 5102));
    // Alice has full permission in the agent, so whatever is hidden from her below is hidden by
    // the rights of the file system alone.
    std::unique_ptr<NASSession> alice(NASSession::generateSession(db, SessionPeer::localUser("alice"), "alice",
                                                                  PERM_FULL, "local", "", 2, SessionFlags::standard()));
    std::unique_ptr<NASSession> root(NASSession::generateSession(db, SessionPeer::localUser("root"), "root", PERM_FULL,
                                                                 "local", "", 2, SessionFlags::standard()));
    std::unique_ptr<NASSession> stranger(NASSession::generateSession(
        db, SessionPeer::localUser("mallory"), "mallory", PERM_FULL, "local", "", 2, SessionFlags::standard()));

    TraceCapture trace;
    const std::vector<std::string> alicesView = names(run("backupFolders", {logical(tree), nullptr, 1}, alice.get()).level);
    // The folder is left out of the listing while its neighbours stay, and the trace names what
    // was left out.
    EXPECT_FALSE(holds(alicesView, "bobs"));
    EXPECT_TRUE(holds(alicesView, "Users"));
    EXPECT_TRUE(holds(alicesView, "x.txt"));
    EXPECT_NE(std::string::npos, trace.captured().find("No Permissions to backup and show " + bobs));
    // Asking for the folder by its path must not get around the hiding: the request is refused
    // with the same words as for a path that is not there.
    const Answer inside = run("backupFolders", {logical(bobs), nullptr, 1}, alice.get());
    EXPECT_NE(std::string::npos, inside.error.find("does not exist or is currently not accessible.")) << inside.error;
    EXPECT_TRUE(names(inside.level).empty());

    // Below it, what exists and what does not answer alike: the top level.
    for (const char* below : {"/secret.txt", "/nothing"}) {
        // One of these files exists and the other does not. If the answers differed, alice could
        // find out which names exist in a folder she may not read.
        const Answer probe = run("backupFolders", {logical(bobs + below)}, alice.get());
        EXPECT_EQ("", probe.error) << below;
        EXPECT_EQ((std::vector<std::string>{"root"}), names(probe.level)) << below;
    }

    // Both a session of the user root and the internal session see the folder and its content, so
    // it is the user that makes the difference and not the way of asking.
    for (NASSession* full : {root.get(), internal.get()}) {
        EXPECT_TRUE(holds(names(run("backupFolders", {logical(tree)}, full).level), "bobs"));
        EXPECT_EQ((std::vector<std::string>{"secret.txt"}), names(run("backupFolders", {logical(bobs), nullptr, 1},
                                                                      full).level));
    }
    // An account the system does not know reaches nothing: the top level only.
    EXPECT_EQ((std::vector<std::string>{"root"}), names(run("backupFolders", {logical(tree)}, stranger.get()).level));
}

}  // namespace
