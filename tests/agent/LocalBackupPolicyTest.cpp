// The "LocalBackupPolicy" commands through sessions of the configuration
// database, on the real schema: rules kept minimal, file-type alerts,
// refusals, the status of paths and the server's parameters.
#include "agent/localBackup/FileTypesFilters.h"
#include "agent/localBackup/LocalBackupSettings.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "common/StringUtils.h"

#include "db/NASSession.h"
#include "db/SessionPeer.h"
#include "libcloudBackup/portal/SLAManager.h"
#include "tests/agent/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

// Answers no to every service question, so no service level agreement plays a part in these tests.
// LocalBackupSettings is handed its address, so the object must outlive the settings.
struct NoSla : SLAManager {
    bool isServiceEnabled(const char*) override { return false; }
    bool isBackupServiceEnabled() override { return false; }
    bool isSyncServiceEnabled() override { return false; }
};

DataSet textList(std::initializer_list<const char*> values) {
    DataSet list(DataSet::LIST);
    for (const char* v : values) list.add(DataSet(v));
    return list;
}

// name(+ when included)[children], files without brackets.
std::string shape(const DataSet& node) {
    // A node without "isIncluded" reads as excluded, so the missing "+" covers both cases.
    std::string out = std::string(node.get("name").value("")) + (node.get("isIncluded").boolValue(false) ? "+" : "");
    // The absence of a "children" attribute is what marks a file; a folder carries one even when
    // it has nothing below it.
    if (!node.isExist("children")) return out;
    DataSet children = node.get("children");
    // Null children print as "[-]" and an empty list as "[]". The tests rely on the difference:
    // "root[-]" is a tree as it was committed, "root[]" one whose rules were pruned away.
    if (children == DataSet::NullDataSet) return out + "[-]";
    out += "[";
    // A comma follows each child, the last one included, hence the ",]" endings in the expected
    // strings.
    for (auto it = children.begin(); !it.atEnd(); ++it) out += shape(*it) + ",";
    return out + "]";
}

// Runs selection commands against a real configuration database and reads the stored tree back as
// a short string. Paths are given relative to a temporary folder "disk"; the helpers add the
// prefix on the way in and remove it on the way out.
class LocalBackupPolicyTest : public agenttest::AgentDBFixture {
protected:
    // The settings are built on the database, so the base fixture has to set that up first. The
    // loop turns the local path into rule form: /tmp/x/disk gives "tmp\x\disk\", to which a test's
    // relative path can be appended directly.
    void SetUp() override {
        AgentDBFixture::SetUp();
        settings = std::make_unique<LocalBackupSettings>(db, &sla);
        const std::string top = mTemp / "disk";
        std::vector<std::string> names;
        StringUtils::tokenize(top, names, "/");
        for (const std::string& name : names) diskRule += name + "\\";
    }
    // The file-type filters are set through a free function and belong to no fixture object, so
    // they are cleared here lest one test's filter reach the next. The settings go before the base
    // fixture takes down the database they were built on.
    void TearDown() override {
        SetFileTypesFilters(DataSet::NullDataSet, DataSet::NullDataSet);
        settings.reset();
        AgentDBFixture::TearDown();
    }

    // A NAS-attached agent whose "Folders" set holds an empty tree.
    void startOnNas(bool rootIncluded) {
        start();
        setServerType("NAS");
        DataSet policy(DataSet::OBJ, "LocalBackupPolicy");
        policy.setAttribute("includeSets", oneSetWithAnEmptyTree("IncludeSet", "Folders", rootIncluded));
        ASSERT_TRUE(commitSet("/config/backup/local", policy));
    }

    // The server type decides which policy "add" changes: "NAS" the sets below
    // /config/backup/local, "portal" those below /config/cloudbackup/backupPolicy.
    void setServerType(const char* type) {
        DataSet serverType(DataSet::OBJ, "AgentServerType");
        serverType.setAttribute("serverType", DataSet(type));
        ASSERT_TRUE(commitSet("/config/agent/serverType", serverType));
    }

    // A list of one set, of the class and name, whose tree is a bare root.
    static DataSet oneSetWithAnEmptyTree(const char* setClass, const char* name, bool rootIncluded) {
        DataSet tree(DataSet::OBJ, "DirEntry");
        tree.setAttribute("name", DataSet("root"));
        tree.setAttribute("isIncluded", DataSet(rootIncluded));
        // Null children, not an empty list, so that an untouched tree shows as "[-]".
        tree.setAttribute("children", DataSet::NullDataSet);
        DataSet set(DataSet::OBJ, setClass);
        set.setAttribute("name", DataSet(name));
        set.setAttribute("directoryTree", tree);
        // The sets are keyed by "name", which lets a path such as
        // includeSets/Folders/directoryTree step into a set by its name.
        DataSet sets(DataSet::LIST, "name", nullptr, true);
        sets.add(set);
        return sets;
    }

    // Opens a new session for each command, so the permission applies to that call alone. A
    // refusal that is thrown reaches the caller; others come back as an answer with the status
    // "FAIL".
    DataSet run(const std::string& method, DataSet param, tUserPermission permission = PERM_FULL) {
        std::unique_ptr<NASSession> session(NASSession::generateSession(
            db, SessionPeer::localUser("root"), "root", permission, "local", "", 2, SessionFlags::standard()));
        return session->execute("/config/backup/local", NASSession::generateCmdDS(method, param, 1));
    }
    // The rules name paths below the test's folder "disk"; "add" finds them
    // there (a name with a "." is a file).
    DataSet rule(const std::string& method, std::initializer_list<const char*> files,
                 std::initializer_list<const char*> folders) {
        DataSet param(DataSet::OBJ);
        // Paths are created for "add" only, since it refuses what is not on the disk. "exclude"
        // takes them as mere names: Users\notes.txt is excluded below without ever having existed.
        param.setAttribute("files", onDisk(files, method == "add", true));
        param.setAttribute("folders", onDisk(folders, method == "add", false));
        return run(method, param);
    }
    // Gives the paths in rule form and, when asked, creates them in local form: "Users\john"
    // becomes disk/Users/john on the disk and diskRule + "Users\john" in the list. The flag, not
    // the spelling, decides between file and folder, so "m\Makefile" is written as a file.
    DataSet onDisk(std::initializer_list<const char*> paths, bool make, bool files) {
        DataSet list(DataSet::LIST);
        for (const char* path : paths) {
            std::string local = mTemp / "disk";
            local += "/" + std::string(path);
            std::replace(local.begin(), local.end(), '\\', '/');
            if (make) {
                const std::filesystem::path made(local);
                // For a file only the parent folders are made here, because opening the stream
                // creates the file but no folders.
                std::filesystem::create_directories(files ? made.parent_path() : made);
                if (files) std::ofstream(local) << "x";
            }
            list.add(DataSet((diskRule + path).c_str()));
        }
        return list;
    }
    // An empty path asks about "disk" itself, with the separator still at its end.
    std::string status(const std::string& path) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("path", DataSet((diskRule + path).c_str()));
        return run("getFileStatus", param).get("FileOverlayIcon").value("");
    }
    // The tree's shape with the test folder's chain left out: the rules
    // below "disk" as children of the root.
    std::string tree() {
        const DataSet root = read("/config/backup/local/includeSets/Folders/directoryTree");
        DataSet node = root;
        std::vector<std::string> names;
        StringUtils::tokenize(diskRule, names, "\\");
        for (const std::string& name : names) {
            node = LocalBackupRulesDB::ChildExists(node, name);
            // The chain down to "disk" is missing when no rule was stored or all were pruned. The
            // whole tree is then shown, which gives results such as "root[]" or "root+[-]".
            if (node == DataSet::NullDataSet) return shape(root);
        }
        // Replaces the name and mark of "disk" by those of the real root:
        // "disk[Users[john+[-],],]" becomes "root[Users[john+[-],],]". Without a bracket nothing
        // is appended to the root.
        const std::string below = shape(node);
        return std::string("root") + (root.get("isIncluded").boolValue(false) ? "+" : "") +
               below.substr(below.find_first_of("[", 0) == std::string::npos ? below.size() : below.find('['));
    }
    static std::string text(DataSet answer, const char* member) { return answer.get(member).value(""); }

    // Declared before the settings, so it is destroyed after them.
    NoSla sla;
    std::unique_ptr<LocalBackupSettings> settings;
    // The rule path of the test's folder "disk", ending in a separator.
    std::string diskRule;
};

TEST_F(LocalBackupPolicyTest, AnIncludedFolderIsKeptUnderAnExcludedRootAndPrunedUnderAnIncludedOne) {
    startOnNas(false);
    DataSet answer = rule("add", {}, {"Users\\john"});
    EXPECT_EQ("OK", text(answer, "status"));
    EXPECT_EQ("", text(answer, "alert"));
    EXPECT_EQ("root[Users[john+[-],],]", tree());
    // Walks to "Users", a folder "add" had to create on the way to "john", to check that such
    // in-between nodes get the class DirEntry too.
    DataSet users = read("/config/backup/local/includeSets/Folders/directoryTree");
    std::vector<std::string> names;
    StringUtils::tokenize(diskRule + "Users", names, "\\");
    for (const std::string& name : names) users = LocalBackupRulesDB::ChildExists(users, name);
    ASSERT_NE(DataSet::NullDataSet, users);
    EXPECT_EQ("DirEntry", std::string(users.getClass()));
}

TEST_F(LocalBackupPolicyTest, RulesThatRepeatTheInheritedInclusionArePruned) {
    startOnNas(true);
    EXPECT_EQ("OK", text(rule("add", {}, {"Users\\john"}), "status"));
    // The children are now an empty list, no longer the null of the committed tree: the rule was
    // put in and then pruned together with its chain of folders.
    EXPECT_EQ("root+[]", tree());
}

TEST_F(LocalBackupPolicyTest, ExcludingAFolderDropsTheRulesBelowIt) {
    startOnNas(false);
    rule("add", {"Users\\john\\docs\\a.txt"}, {"Users\\john\\music"});
    EXPECT_EQ("root[Users[john[docs[a.txt+,],music+[-],],],]", tree());
    rule("exclude", {}, {"Users\\john"});
    EXPECT_EQ("root[]", tree()) << "john excluded like its parents is pruned with its rules";
    // With "Users" included, the two exclusions differ from what they would inherit and are kept.
    // Adding "Users" again then drops both.
    rule("add", {}, {"Users"});
    rule("exclude", {"Users\\notes.txt"}, {"Users\\tmp"});
    EXPECT_EQ("root[Users+[notes.txt,tmp[-],],]", tree());
    rule("add", {}, {"Users"});
    EXPECT_EQ("root[Users+[-],]", tree());
}

TEST_F(LocalBackupPolicyTest, FilesOutsideTheFileTypeFiltersAreRefusedWithAnAlert) {
    startOnNas(false);
    // The first list names the types let through, the second the types kept out. "c.DOC" passes
    // the filter "doc", so case does not matter, and the status stays "OK" although b.txt was left
    // out.
    SetFileTypesFilters(textList({"doc"}), DataSet::NullDataSet);
    DataSet answer = rule("add", {"a\\b.txt", "a\\c.DOC"}, {});
    EXPECT_EQ("OK", text(answer, "status"));
    EXPECT_EQ("Only files matching the backup settings (*.doc) will be synchronized.", text(answer, "alert"));
    EXPECT_EQ("root[a[c.DOC+,],]", tree());

    SetFileTypesFilters(DataSet::NullDataSet, textList({"mp3", "avi"}));
    answer = rule("add", {"m\\x.mp3"}, {});
    EXPECT_EQ("Some of the files you choose are excluded by the backup settings (*.mp3,*.avi). Those files will not "
              "be synchronized.",
              text(answer, "alert"));
    EXPECT_EQ("", text(rule("add", {"m\\Makefile"}, {}), "alert")) << "no extension passes";
}

TEST_F(LocalBackupPolicyTest, RefusalsBeforeTheServerIsKnownAndWithoutSelfConfiguration) {
    // Calls the settings directly, without a session and before any server type has been
    // committed.
    DataSet early = settings->execute("LocalBackupPolicy", "add", "/config/backup/local", nullptr, nullptr);
    EXPECT_EQ("FAIL", text(early, "status"));
    EXPECT_EQ("The backup server is unknown", text(early, "alert"));

    startOnNas(false);
    ASSERT_TRUE(commitSet("/config/backup/remote/allowSelfConfiguration", DataSet(false)));
    DataSet refused = rule("add", {}, {"Users"});
    EXPECT_EQ("FAIL", text(refused, "status"));
    EXPECT_EQ("You are not allowed to change the backup settings", text(refused, "alert"));
    // "[-]" shows that the refused command did not touch the tree.
    EXPECT_EQ("root[-]", tree());
}

TEST_F(LocalBackupPolicyTest, ChangingRulesNeedsAFullSession) {
    startOnNas(false);
    DataSet param(DataSet::OBJ);
    param.setAttribute("folders", textList({"Users"}));
    // A session without full permission gets an exception, not an answer with the status "FAIL".
    EXPECT_ANY_THROW(run("add", param, PERM_DEFAULTS_ONLY));
    EXPECT_EQ("root[-]", tree());
}

TEST_F(LocalBackupPolicyTest, FileStatusOfPaths) {
    startOnNas(false);
    rule("add", {}, {"Users\\john", "Data\\keep"});
    ASSERT_TRUE(commitSet("/config/cloudsync/mode", DataSet("enabled")));
    // The sync folder lies inside the included "john", yet paths below it report no icon.
    // "Synced.txt" only shares the first letters of "Sync" and stays included, so the match must
    // be on whole names.
    ASSERT_TRUE(commitSet("/config/cloudsync/path", DataSet((mTemp / "disk/Users/john/Sync").c_str())));
    struct {
        const char* path;
        const char* icon;
    } cases[] = {
        {"Users\\john", "FileIconIncluded"},
        {"Users\\john\\a\\b.txt", "FileIconIncluded"},
        {"Data", "FileIconHasChilren"},
        {"Data\\keep\\x", "FileIconIncluded"},
        {"Data\\other\\y", "FileIconNone"},
        {"Other", "FileIconNone"},
        {"Users", "FileIconHasChilren"},
        {"Users\\john\\Sync\\f.txt", "FileIconNone"},
        {"Users\\john\\Synced.txt", "FileIconIncluded"},
        {"", "FileIconHasChilren"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.icon, status(c.path)) << c.path;
    // A request without a "path" is answered with the plain icon and does not throw.
    EXPECT_EQ("FileIconNone", std::string(run("getFileStatus", DataSet(DataSet::OBJ)).get("FileOverlayIcon").value("")));
}

// A path that is not on the disk is refused at once, naming it, and the
// selection stays as it was; "exclude" may name what is gone.
TEST_F(LocalBackupPolicyTest, AddingAPathThatDoesNotExistIsRefused) {
    startOnNas(false);
    rule("add", {}, {"kept"});
    DataSet param(DataSet::OBJ);
    param.setAttribute("files", DataSet(DataSet::LIST));
    // Neither folder is created by this call; the next line makes "kept2" alone. The valid path
    // comes first, so the final check proves it was not stored before "gone" was refused.
    param.setAttribute("folders", onDisk({"kept2", "gone"}, false, false));
    std::filesystem::create_directories(mTemp / "disk/kept2");
    try {
        run("add", param);
        ADD_FAILURE() << "a missing folder was added";
    } catch (const Exception& e) {
        // The message names the local path with slashes, not the rule path that was sent.
        EXPECT_EQ(mTemp / "disk/gone" + " does not exist", std::string(e.what()));
    }
    EXPECT_EQ("root[kept+[-],]", tree()) << "nothing of a refused request is kept";
    EXPECT_EQ("OK", text(rule("exclude", {}, {"gone"}), "status"));
}

// Towards the portal the share "root" is the storage folder: a path below
// it becomes a rule relative to it, anything else is refused.
TEST_F(LocalBackupPolicyTest, OnThePortalOnlyPathsInTheStorageFolderMayBeAdded) {
    const std::string storage = mTemp / "storage";
    std::filesystem::create_directories(storage + "/docs/2024");
    std::filesystem::create_directories(mTemp / "elsewhere");
    // The link's own path is inside the storage folder but its target is not, so this case is
    // refused only if links are resolved.
    std::filesystem::create_symlink(mTemp / "elsewhere", storage + "/link");
    Paths::setOverride(PathId::StorageDir, storage);
    start();
    setServerType("portal");
    ASSERT_TRUE(commitSet("/config/cloudbackup/backupPolicy/includeSets",
                          oneSetWithAnEmptyTree("BackupSet", "All File Types", false)));

    // The leading slash becomes the separator after the share's name: /tmp/x/storage gives
    // "root\tmp\x\storage".
    const auto ruleOf = [](const std::string& path) {
        std::string rule = "root";
        for (char c : path) rule += c == '/' ? '\\' : c;
        return rule;
    };
    struct {
        std::string path;
        std::string refusal;  // empty: added
    } cases[] = {
        {storage + "/docs/2024", ""},
        {storage + "/../elsewhere", "is not a plain path"},
        {mTemp / "elsewhere", "lies outside"},
        {storage + "/link", "lies outside"},
        {storage + "/missing", "does not exist"},
    };
    for (const auto& c : cases) {
        DataSet param(DataSet::OBJ);
        DataSet folders(DataSet::LIST);
        folders.add(DataSet(ruleOf(c.path).c_str()));
        param.setAttribute("folders", folders);
        try {
            EXPECT_EQ("OK", text(run("add", param), "status")) << c.path;
            EXPECT_TRUE(c.refusal.empty()) << c.path << " was added";
        } catch (const Exception& e) {
            // An empty refusal is found in any message, so for a path that should have been added
            // it is the next check that reports the exception.
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.refusal)) << c.path << ": " << e.what();
            EXPECT_FALSE(c.refusal.empty()) << c.path << ": " << e.what();
        }
    }
    // The outer "root" is the tree's own, the inner one the share. The storage folder's path does
    // not appear, and the four refused cases left nothing behind.
    EXPECT_EQ("root[root[docs[2024+[-],],],]",
              shape(read("/config/cloudbackup/backupPolicy/includeSets/All File Types/directoryTree")));
}

TEST_F(LocalBackupPolicyTest, BackupServerParameters) {
    startOnNas(false);
    ASSERT_TRUE(commitSet("/config/backup/remote/share", DataSet("backups")));
    ASSERT_TRUE(commitSet("/config/backup/remote/subdir", DataSet("mac")));
    DataSet full = run("getBackupNasParams", DataSet::NullDataSet);
    EXPECT_TRUE(full.get("allow").boolValue(false));
    EXPECT_EQ("backups", text(full, "backupShare"));
    EXPECT_EQ("mac", text(full, "subdir"));
    EXPECT_EQ("true", text(full, "supportBackups"));
    EXPECT_EQ("", text(full, "serverVer"));
    // The default is the opposite of the expected value here, as it is for the full session above,
    // so an answer lacking "allow" would fail both checks.
    EXPECT_FALSE(run("getBackupNasParams", DataSet::NullDataSet, PERM_DEFAULTS_ONLY).get("allow").boolValue(true));
}

}  // namespace
