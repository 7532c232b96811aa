/*
 * Checks which folders, files and shares a pair of include and exclude trees selects, and how such
 * trees are built from path lists. The matcher tests make small trees by hand, walk from the share
 * down one folder at a time, and hand each level's matches to the next. File checks then use the
 * result for the last folder. The BackupUtils tests install a logical file system in the shared
 * instance first, because building a tree depends on it, and compare the trees as one-line text.
 * The last test feeds a built tree back into the walk.
 */
#include "libcloudBackup/backupSets/BackupSetsMatcher.h"

#include "libcloudBackup/backupSets/BackupUtils.h"
#include "libcloudBackup/backupSets/FilterRule.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace selection_tree;

// The outer node stands above the shares and is itself called "root", so a tree for the share
// "root" has that name twice, one below the other.
DataSet tree(std::initializer_list<DataSet> shares, bool rootIncluded = false) {
    return dir("root", rootIncluded, shares);
}

// The decision for a folder, walked from the root as the scan walks.
BackupSetMatchResult walk(const DataSet& include, const DataSet& exclude, const std::string& share,
                          const std::vector<std::string>& folders) {
    BackupSetMatchResult result;
    // The share's own result seeds the walk. With an empty folder list it is also the final
    // answer.
    BackupSetsMatcher::matchShare(share, include, exclude, &result);
    std::string parent = share;
    for (const std::string& folder : folders) {
        // The next level starts as a copy of its parent's result, so a folder under a settled
        // parent inherits the decision. With bob included and no exclusions, the walk to
        // Users/bob/Documents stops asking at bob, and Documents keeps his true, false, false. The
        // copy also keeps the parent's matches readable while the new result is written.
        BackupSetMatchResult next = result;
        if (result.needToCheckChildren)
            BackupSetsMatcher::isInBackupSets(folder, parent, result.includeMatch, result.excludeMatch, false,
                                              &next);
        result = next;
        // Only the name of the parent folder is passed on, not its path.
        parent = folder;
    }
    return result;
}

DataSet fileRecord(const std::string& name, int sizeKB = 1) {
    DataSet record(DataSet::OBJ, "File");
    record.setAttribute("FileName", DataSet(name.c_str()));
    record.setAttribute("PathName", DataSet("root/x"));
    // The type is what follows the last dot, in its original case: "a.TMP" gives "TMP", and a name
    // without a dot gives an empty type.
    const size_t dot = name.find_last_of('.');
    record.setAttribute("FileType", DataSet(dot == std::string::npos ? "" : name.substr(dot + 1).c_str()));
    record.setAttribute("FileSize", DataSet(sizeKB));
    record.setAttribute("LastModified", DataSet("2024-05-01"));
    return record;
}

bool fileSelected(const BackupSetMatchResult& folder, const std::string& parent, const std::string& name,
                  int sizeKB = 1) {
    // When there is neither a child entry nor a file rule to consult, the folder's decision holds
    // for all its files. Otherwise the file must match on the include side and must not match on
    // the exclude side.
    if (!folder.shouldCheckFiles && !folder.needToCheckChildren) return folder.shouldBackup;
    DataSet record = fileRecord(name, sizeKB);
    return BackupSetsMatcher::isFileInBackupSet(name, parent, record, folder.includeMatch, true) &&
           !BackupSetsMatcher::isFileInBackupSet(name, parent, record, folder.excludeMatch, true);
}

// Filled by position in the tables below, so {true, false, true} reads: backed up, no need to look
// at children, files to be checked one by one.
struct Flags {
    bool shouldBackup, needToCheckChildren, shouldCheckFiles;
};

// Non-fatal checks, so one failing case reports every flag that differs.
void expectFlags(const BackupSetMatchResult& r, Flags f, const std::string& what) {
    EXPECT_EQ(r.shouldBackup, f.shouldBackup) << what;
    EXPECT_EQ(r.needToCheckChildren, f.needToCheckChildren) << what;
    EXPECT_EQ(r.shouldCheckFiles, f.shouldCheckFiles) << what;
}

// Means that there is no tree at all, which differs from tree({}), a root node without shares.
const DataSet kNoTree = DataSet::NullDataSet;

TEST(BackupSetsMatcherTest, IncludedRootSelectsEverything) {
    DataSet include = dir("root", true, {}, true);
    DataSet none = kNoTree;
    BackupSetsMatcher matcher;
    // None of these shares has a node of its own. The included root has to cover them, and the
    // folders below them too.
    for (const char* share : {"root", "data", "Device Configuration"}) {
        EXPECT_TRUE(matcher.shouldBeBackedUp(share, include, none)) << share;
        const BackupSetMatchResult r = walk(include, kNoTree, share, {"a", "b"});
        expectFlags(r, {true, false, false}, share);
        EXPECT_TRUE(fileSelected(r, "b", "f.txt"));
    }
}

// With exclusions, bob stays selected but must be walked further, because Music below him is
// excluded. Music then turns false while its sibling Documents keeps bob's true. Alice has no node
// and takes the "not included" of Users, which ends the walk there.
TEST(BackupSetsMatcherTest, FoldersTakeTheirNodeOrInheritTheParents) {
    const DataSet include = tree({dir("root", false, {dir("Users", false, {leaf("bob", true)})})});
    const DataSet exclude = tree({dir("root", false, {dir("Users", false, {dir("bob", false, {leaf("Music", true)})})})});
    struct Case {
        std::vector<std::string> path;
        DataSet exclude;
        Flags flags;
    } cases[] = {
        {{"Users"}, kNoTree, {false, true, false}},
        {{"Users", "bob"}, kNoTree, {true, false, false}},
        {{"Users", "bob", "Documents"}, kNoTree, {true, false, false}},
        {{"Users", "alice"}, kNoTree, {false, false, false}},
        {{"Users", "bob", "Music"}, exclude, {false, false, false}},
        {{"Users", "bob", "Documents"}, exclude, {true, false, false}},
        {{"Users", "bob"}, exclude, {true, true, false}},
    };
    for (const Case& c : cases) {
        const std::string what = c.path.back() + (c.exclude == kNoTree ? "" : " with exclusions");
        expectFlags(walk(include, c.exclude, "root", c.path), c.flags, what);
    }
    const BackupSetMatchResult bob = walk(include, exclude, "root", {"Users", "bob"});
    // Bob's result still asks for a look at the children, so this file goes through the include
    // and exclude checks instead of taking the folder's flag.
    EXPECT_TRUE(fileSelected(bob, "bob", "notes.txt"));
    // Users is only a way to bob: it is walked through, yet its own files are not selected.
    EXPECT_FALSE(fileSelected(walk(include, kNoTree, "root", {"Users"}), "Users", "x"));
}

// The exclude node for "data" is marked included, which without rules would exclude the whole
// folder. With a rule list the folder stays selected and shouldCheckFiles is set, so each file is
// tested on its own.
TEST(BackupSetsMatcherTest, ExcludeNodeWithRulesExcludesOnlyTheFilesItsRulesSelect) {
    const DataSet include = tree({dir("root", false, {leaf("data", true)})});
    const DataSet exclude =
        tree({dir("root", false, {withRules(leaf("data", true), {rule("FileType", "IsOperator", "tmp")})})});
    // The compiled rules are held in this vector, which stays in scope until the last file has
    // been checked.
    FilterRulesVec compiled;
    compileRules(exclude, compiled);
    const BackupSetMatchResult data = walk(include, exclude, "root", {"data"});
    expectFlags(data, {true, false, true}, "data");
    EXPECT_FALSE(fileSelected(data, "data", "a.TMP"));
    EXPECT_TRUE(fileSelected(data, "data", "a.txt"));
}

TEST(BackupSetsMatcherTest, FilePatternsIgnoreLetterCase) {
    // The pattern is an entry among the children of an included folder and is itself not included,
    // so it takes matching files out of the selection.
    const DataSet include = tree({dir("root", false, {dir("work", true, {leaf("*.tmp", false)})})});
    const BackupSetMatchResult work = walk(include, kNoTree, "root", {"work"});
    EXPECT_FALSE(fileSelected(work, "work", "a.TMP"));
    EXPECT_TRUE(fileSelected(work, "work", "a.txt"));
}

// The "**" node needs at least one folder between the share and the match: "cache" directly in the
// share is not selected, while "a/cache" is. Folders without a match keep needToCheckChildren set,
// since a match may still come deeper, and "deep" inherits from the cache folder above it.
TEST(BackupSetsMatcherTest, AnyDepthNodeSelectsCacheFoldersBelowTheShareAtAnyDepth) {
    const DataSet include = tree({dir("root", false, {dir("**", false, {leaf("cache", true)})})});
    struct Case {
        std::vector<std::string> path;
        bool shouldBackup;
        bool walkOn;
    } cases[] = {
        {{"cache"}, false, true},
        {{"a", "cache"}, true, false},
        {{"a", "b", "c", "cache"}, true, false},
        {{"a", "cache", "deep"}, true, false},
        {{"a", "other"}, false, true},
    };
    for (const Case& c : cases) {
        const BackupSetMatchResult r = walk(include, kNoTree, "root", c.path);
        // The depth is printed with the name because several paths end in "cache"; "2cache" stands
        // for the path a/cache.
        EXPECT_EQ(r.shouldBackup, c.shouldBackup) << c.path.size() << c.path.back();
        EXPECT_EQ(r.needToCheckChildren, c.walkOn) << c.path.size() << c.path.back();
    }
}

// a.jpg passes by the first alternative whatever its size. a.png needs both halves of the group:
// 50 is below 100 and passes, 500 is not and fails. a.gif meets neither alternative.
TEST(BackupSetsMatcherTest, RuleListsAreAlternativesAndOperatorAndGroupsAreConjunctions) {
    const DataSet include = tree({dir(
        "root", false,
        {withRules(leaf("pics", true), {rule("FileType", "IsOperator", "jpg"),
                                        operatorAnd({rule("FileType", "IsOperator", "png"),
                                                     rule("FileSize", "LessThanOperator", "100")})}),
         withRules(leaf("all", true), {})})});
    FilterRulesVec compiled;
    compileRules(include, compiled);
    const BackupSetMatchResult pics = walk(include, kNoTree, "root", {"pics"});
    struct Case {
        const char* name;
        int sizeKB;
        bool selected;
    } cases[] = {{"a.jpg", 5000, true}, {"a.png", 50, true}, {"a.png", 500, false}, {"a.gif", 1, false}};
    for (const Case& c : cases) EXPECT_EQ(fileSelected(pics, "pics", c.name, c.sizeKB), c.selected) << c.name;
    // An empty rule list restricts nothing, so any file in the folder is selected.
    const BackupSetMatchResult all = walk(include, kNoTree, "root", {"all"});
    EXPECT_TRUE(fileSelected(all, "all", "anything.bin"));
}

// Shares answered false are deleted on the portal with all their files: a
// share with a selected folder inside it is kept.
TEST(BackupSetsMatcherTest, DeviceConfigurationAndSharesHoldingASelectionAreBackedUp) {
    BackupSetsMatcher matcher;
    DataSet none = kNoTree;
    // A root node without shares and not included: unlike the device configuration, the share
    // "root" gets no selection from it.
    DataSet empty = tree({});
    EXPECT_TRUE(matcher.shouldBeBackedUp("Device Configuration", none, none));
    EXPECT_FALSE(matcher.shouldBeBackedUp("root", empty, none));
    DataSet include = tree({dir("root", false, {leaf("x", true)})});
    EXPECT_FALSE(matcher.shouldBeBackedUp("data", include, none));
    EXPECT_TRUE(matcher.shouldBeBackedUp("root", include, none));
    // The selection lies two levels below the share here, so looking only at the share's direct
    // children would not be enough.
    DataSet deeper = tree({dir("root", false, {dir("home", false, {leaf("bob", true)})})});
    EXPECT_TRUE(matcher.shouldBeBackedUp("root", deeper, none));
    DataSet whole = tree({leaf("data", true)});
    // The node is called "data" and the share "DATA", so share names are compared without regard
    // to letter case.
    EXPECT_TRUE(matcher.shouldBeBackedUp("DATA", whole, none));
}

DataSet paths(std::initializer_list<const char*> items) {
    DataSet list(DataSet::LIST);
    for (const char* item : items) list.add(DataSet(item));
    return list;
}

// name(+ if included){children}
std::string shape(const DataSet& node) {
    // Each child is followed by a comma, the last one too, so one included share gives
    // "root{share+,}". Missing children give no braces, and an empty list would give "{}".
    std::string out = node.get("name").value();
    if (node.get("isIncluded").boolValue()) out += "+";
    // The mark shows that the attribute is there, whatever its value. A node that merely leads to
    // a template folder must not have it at all.
    if (node.isExist("isTemplate")) out += "T";
    const DataSet children = node.get("children");
    if (children == DataSet::NullDataSet) return out;
    out += "{";
    for (auto it = children.begin(); !it.atEnd(); ++it) out += shape(*it) + ",";
    return out + "}";
}

// BackupUtils is a single shared instance that is handed the address of mFS, so TearDown clears it
// before the fixture and its file system are destroyed.
class BackupUtilsTest : public ::testing::Test {
protected:
    void SetUp() override { BackupUtils::instance()->setLogicalFS(&mFS); }
    void TearDown() override { BackupUtils::instance()->setLogicalFS(nullptr); }
    DataSet build(std::initializer_list<const char*> items, bool templates = false) {
        return BackupUtils::instance()->buildBackupTree(paths(items), true, "bob", templates);
    }
    RootOnly mFS;
};

TEST_F(BackupUtilsTest, PathOrderDoesNotChangeTheTree) {
    // Bob stays included and also keeps the Documents entry below him, in both orders. Neither
    // path may swallow the other.
    const std::string expected = "root{root{Users{bob+{Documents+,},},},}";
    EXPECT_EQ(shape(build({"/Users/bob", "/Users/bob/Documents"})), expected);
    EXPECT_EQ(shape(build({"/Users/bob/Documents", "/Users/bob"})), expected);
}

// A drive becomes a share in lower case without its colon, and backslashes separate folders.
// $PRIMARYUSER turns into home/bob, with the template mark on the last folder only. An unknown
// variable stays as a literal name at share level, and "/" includes the root itself without any
// children.
TEST_F(BackupUtilsTest, TreesFromPathsDrivesAndVariables) {
    struct Case {
        std::initializer_list<const char*> paths;
        bool templates;
        const char* shape;
    } cases[] = {
        {{"/"}, false, "root+"},
        {{"C:\\Data\\x"}, false, "root{c{Data{x+,},},}"},
        {{"$PRIMARYUSER/Sync"}, true, "root{root{home{bob{Sync+T,},},},}"},
        {{"$UNSET_VARIABLE_X/a"}, false, "root{$UNSET_VARIABLE_X{a+,},}"},
        {{"share"}, false, "root{share+,}"},
    };
    for (const Case& c : cases) EXPECT_EQ(shape(build(c.paths, c.templates)), c.shape) << *c.paths.begin();
    // Without a logical file system the paths are not followed, and what comes back is a bare root
    // that is not included.
    BackupUtils::instance()->setLogicalFS(nullptr);
    EXPECT_EQ(shape(build({"/a"})), "root");
}

// The prefix names the share. A drive keeps its case and colon here, unlike in the built tree, and
// the rest gets forward slashes. A path with a leading slash belongs to "root" and is its own
// suffix, while a name without any slash is all prefix.
TEST_F(BackupUtilsTest, PrefixAndSuffix) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* suffix;
    } cases[] = {{"C:\\Data\\x", "C:", "/Data/x"}, {"/Users/bob", "root", "/Users/bob"}, {"share", "share", ""}};
    for (const Case& c : cases) {
        std::string path = c.path, prefix, suffix;
        BackupUtils::instance()->getPrefixSuffix(path, prefix, suffix);
        EXPECT_EQ(prefix, c.prefix) << c.path;
        EXPECT_EQ(suffix, c.suffix) << c.path;
    }
}

// Below Users there are two entries that fit bob: "*" with Documents and "bob" with Music.
// Following only the exact name would lose his Documents, and following only the pattern would
// lose his Music. Alice fits the pattern alone, so her Music is not selected.
TEST_F(BackupUtilsTest, PatternAndNamedSiblingsBothSelectTheirFolders) {
    const DataSet include = build({"/Users/*/Documents", "/Users/bob/Music"});
    struct Case {
        std::vector<std::string> path;
        bool shouldBackup;
    } cases[] = {
        {{"Users", "bob", "Documents"}, true},
        {{"Users", "bob", "Music"}, true},
        {{"Users", "alice", "Documents"}, true},
        {{"Users", "alice", "Music"}, false},
        {{"Users", "bob", "Pictures"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(walk(include, kNoTree, "root", c.path).shouldBackup, c.shouldBackup)
            << c.path[1] << "/" << c.path[2];
}

}  // namespace
