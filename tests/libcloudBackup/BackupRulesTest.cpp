/*
 * Checks how a tree of selected and unselected folders turns into an ordered rsync filter list.
 * Most cases build a small tree, pass it through a fresh rule builder and compare the whole text,
 * since rsync acts on the first matching rule and order is therefore part of the result. The later
 * cases go through the written file: one lets the system's rsync read it, another fills a tiny
 * file system to see the old file survive. One case covers the list of volumes taken from the same
 * kind of tree.
 */
#include "libcloudBackup/backupSets/BackupRules.h"
#include "libcloudBackup/backupSets/BackupVolumes.h"

#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

using namespace selection_tree;

namespace {

// The enabled flag sits on the outer object and the extension list one level down, under "filter",
// so a disabled filter still carries its extensions.
DataSet filter(bool enabled, std::initializer_list<const char*> extensions) {
    DataSet list(DataSet::LIST);
    for (const char* e : extensions) list.add(DataSet(e));
    DataSet inner(DataSet::OBJ);
    inner.setAttribute("fileExtensions", list);
    DataSet f(DataSet::OBJ);
    f.setAttribute("enabled", DataSet(enabled));
    f.setAttribute("filter", inner);
    return f;
}

// The usual shape of a local backup's tree: the tree root and its "root"
// child, then the folders of the storage.
DataSet backupTree(std::initializer_list<DataSet> underRoot) {
    return dir("root", false, {dir("root", false, underRoot)});
}

// Uses EXPECT because ASSERT cannot return from a function with a result; after a failure code the
// caller still compares whatever text was built.
std::string rules(DataSet tree, DataSet excludeFilter = DataSet::NullDataSet,
                  DataSet matchingFilter = DataSet::NullDataSet, bool forBackup = true) {
    BackupRules backupRules;
    std::string text;
    EXPECT_EQ(0, backupRules.CreateRules(tree, excludeFilter, matchingFilter, text, forBackup));
    return text;
}

TEST(BackupRulesTest, OneIncludedFolderUnderExcludedParents) {
    // Rules climb from the chosen folder to the top, because rsync never enters a folder it has
    // excluded. "+ /" comes twice since backupTree nests two "root" levels, and the last rule
    // drops whatever nothing above it named.
    EXPECT_EQ("+ /Users/bob/***\n+ /Users/\n+ /\n+ /\n- /**\n",
              rules(backupTree({dir("Users", false, {leaf("bob", true)})})));
}

TEST(BackupRulesTest, AnExcludedFolderInsideAnIncludedOneComesFirst) {
    EXPECT_EQ("- /Users/bob/Music/***\n+ /Users/bob/\n+ /Users/bob/***\n+ /Users/\n+ /\n+ /\n- /**\n",
              rules(backupTree({dir("Users", false, {dir("bob", true, {leaf("Music", false)})})})));
}

TEST(BackupRulesTest, IncludedRootWithoutChildren) { EXPECT_EQ("+ /***\n- /**\n", rules(leaf("root", true))); }

TEST(BackupRulesTest, FileTypeFilters) {
    const std::string folder = "+ /Users/bob/\n- /Users/bob/System Volume Information/\n+ /Users/bob/***/\n";
    const std::string parents = "+ /Users/\n+ /\n+ /\n- /**\n";
    DataSet tree = backupTree({dir("Users", false, {leaf("bob", true)})});
    EXPECT_EQ(folder + "- /Users/bob/***.mp3\n+ /Users/bob/***\n" + parents, rules(tree, filter(true, {"mp3"})));
    EXPECT_EQ(folder + "+ /Users/bob/***.pdf\n" + parents,
              rules(tree, DataSet::NullDataSet, filter(true, {"pdf"})));
    EXPECT_EQ(folder + "- /Users/bob/***.mp3\n+ /Users/bob/***\n" + parents,
              rules(tree, filter(true, {"mp3"}), filter(true, {"pdf"})))
        << "the exclusion filter wins";
    EXPECT_EQ("+ /Users/bob/***\n" + parents, rules(tree, filter(false, {"mp3"}), filter(false, {"pdf"})));
}

TEST(BackupRulesTest, SingleFilesNeverOverrideTheFilter) {
    DataSet tree = backupTree({dir("Users", false, {file("a.MP3", true), file("b.txt", true)})});
    // a.MP3 gets no rule although it is selected and the filter says "mp3": case is ignored here.
    EXPECT_EQ("+ /Users/b.txt\n+ /Users/\n+ /\n+ /\n- /**\n", rules(tree, filter(true, {"mp3"})));
    EXPECT_EQ("+ /Users/a.MP3\n+ /Users/\n+ /\n+ /\n- /**\n",
              rules(tree, DataSet::NullDataSet, filter(true, {"mp3"})));
}

TEST(BackupRulesTest, WildcardCharactersOfNamesAreEscaped) {
    EXPECT_EQ("+ /My \\[Files\\]/***\n+ /a\\*b\n+ /q\\?x\n+ /\n+ /\n- /**\n",
              rules(backupTree({leaf("My [Files]", true), file("a*b", true), file("q?x", true)})));
}

TEST(BackupRulesTest, NamesThatCannotBeARuleAreLeftOutWithTheirSubtree) {
    EXPECT_EQ("+ /ok/***\n+ /\n+ /\n- /**\n",
              rules(backupTree({leaf("ok", true), dir("evil\n+ /**", true, {leaf("x", true)}),
                                file("back\\slash", true), file("cr\rx", true)})));
}

TEST(BackupRulesTest, ARestoreLeavesOutApplicationsBelowTheTreeRoot) {
    DataSet tree = dir("root", false, {leaf("Applications", true), leaf("Users", true)});
    // This tree has a single "root" level, hence one "+ /" instead of two.
    EXPECT_EQ("+ /Users/***\n+ /\n- /**\n", rules(tree, DataSet::NullDataSet, DataSet::NullDataSet, false));
    EXPECT_EQ("+ /Applications/***\n+ /Users/***\n+ /\n- /**\n", rules(tree));
}

TEST(BackupRulesTest, FileMatchFileFiltersComparesTheLastDotPieceCaselessly) {
    BackupRules backupRules;
    std::string text;
    // Called only to hand the filter to the object, which the path checks below then use; the rule
    // text is ignored.
    backupRules.CreateRules(DataSet::NullDataSet, filter(true, {"Mp3"}), DataSet::NullDataSet, text, true);
    struct {
        const char* path;
        bool match;
    } cases[] = {{"/a/b.MP3", true}, {"/a/b.mp3.txt", false}, {"/a.mp3/b", false}, {"mp3", false},
                 {"/a/.mp3", true},  {"/a/b.mp4", false}};
    for (const auto& c : cases) EXPECT_EQ(c.match, backupRules.FileMatchFileFilters(c.path)) << c.path;
}

TEST(BackupRulesTest, MagicRuleSelectsOnePathAndItsParents) {
    BackupRules backupRules;
    std::vector<std::string> out;
    // Unlike the tree rules, these run from the top folder down and have no leading slash.
    backupRules.MagicRuleToRsyncRule("/Users/bob/x.db", out);
    EXPECT_EQ((std::vector<std::string>{"+ Users/\n", "+ Users/bob/\n", "+ Users/bob/x.db/***\n"}), out);
}

TEST(BackupVolumesTest, VolumesOfATree) {
    using Volumes = std::vector<BackupStorageIface::Volume>;
    // The stale entry shows that the list is replaced, not appended to.
    Volumes volumes{{"stale", "stale"}};
    BackupVolumes::getVolumeList(dir("root", false, {leaf("Macintosh HD", true), leaf("Data", false)}), volumes);
    // Data is listed although it is not included; the flag decides only for a root without
    // children, as the next two calls show.
    EXPECT_EQ((Volumes{{"Macintosh HD", "Macintosh HD"}, {"Data", "Data"}}), volumes);
    BackupVolumes::getVolumeList(leaf("root", true), volumes);
    EXPECT_EQ((Volumes{{"root", "root"}}), volumes);
    BackupVolumes::getVolumeList(leaf("root", false), volumes);
    EXPECT_TRUE(volumes.empty());
}

// The system's rsync reads the written file and selects exactly the chosen
// names among look-alikes.
TEST(BackupRulesTest, StockRsyncSelectsExactlyTheChosenFiles) {
    TempDir temp;
    const std::string src = temp / "src";
    // Each look-alike would slip in through a missing escape: aXb by "a*b", qZx by "q?x", and the
    // folder d by "[draft]" read as a character set.
    TestCertificates::run("mkdir -p '" + src + "/data/[draft]' '" + src + "/data/d' '" + src + "/data/x y' && cd '" +
                          src +
                          "/data' && touch 'a*b' aXb 'q?x' qZx '[draft]/in' d/out 'x y/in' x 'Grüße.txt' 'Grüsse.txt' "
                          "'n' && mkdir -p 'a' && touch a/b");
    DataSet tree = backupTree({dir("data", false,
                                   {file("a*b", true), file("q?x", true), leaf("[draft]", true), leaf("x y", true),
                                    file("Grüße.txt", true), file("n\n+ /data/***", true)})});
    BackupRules backupRules;
    ASSERT_EQ(0, backupRules.UpdateRulesFile(tree, DataSet::NullDataSet, DataSet::NullDataSet,
                                             temp / "FilterRules.txt", true));
    struct stat st;
    ASSERT_EQ(0, stat((temp / "FilterRules.txt").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The slash after src makes that folder the top of the transfer, so a rule such as "/data/" is
    // anchored there. The dry run only prints names.
    std::string listed = TestCertificates::run("rsync -r --dry-run --out-format=%n --include-from='" +
                                               temp / "FilterRules.txt" + "' '" + src + "/' '" + temp / "dst" + "/'");
    std::set<std::string> files;
    std::istringstream lines(listed);
    // rsync prints folders with a trailing slash; only files are compared.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.back() != '/') files.insert(line);
    EXPECT_EQ((std::set<std::string>{"data/a*b", "data/q?x", "data/[draft]/in", "data/x y/in", "data/Grüße.txt"}),
              files);
}

// A full folder: the write fails, the caller hears it, the old rules stay.
TEST(BackupRulesTest, AFullRunFolderKeepsTheOldFileAndFails) {
    TempDir temp;
    const std::string run = temp / "run";
    mkdir(run.c_str(), 0755);
    // Mounting needs privileges, so the case is skipped where they are lacking.
    if (mount("tmpfs", run.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    const std::string file = run + "/FilterRules.txt";
    {
        std::ofstream(file) << "+ /old/***\n- /**\n";
    }
    // Fill what is left of the file system.
    {
        std::ofstream fill(run + "/fill");
        std::string block(4096, 'x');
        // Flushing each block makes a full disk show at once in the stream state, which ends the
        // loop; 64 blocks are 256 KB against 16 KB of space.
        for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
    }
    DataSet list(DataSet::LIST, "name", nullptr, true);
    for (int i = 0; i < 2000; ++i) list.add(leaf(("folder-" + std::to_string(i)).c_str(), true));
    DataSet tree(DataSet::OBJ, "DirEntry");
    tree.setAttribute("name", DataSet("root"));
    tree.setAttribute("isIncluded", DataSet(false));
    tree.setAttribute("children", list);
    BackupRules backupRules;
    // The result is kept and checked only after the unmount, so a failed check cannot leave the
    // file system mounted.
    int rc = backupRules.UpdateRulesFile(tree, DataSet::NullDataSet, DataSet::NullDataSet, file, true);
    std::ifstream in(file);
    std::stringstream kept;
    kept << in.rdbuf();
    // The listing goes outside the full file system, where there is room for it, and -A also shows
    // names starting with a dot.
    TestCertificates::run("ls -A '" + run + "' > '" + temp / "listing" + "'");
    // A lazy unmount is needed because the stream above still holds the rules file open.
    umount2(run.c_str(), MNT_DETACH);
    EXPECT_NE(0, rc);
    EXPECT_EQ("+ /old/***\n- /**\n", kept.str());
    EXPECT_EQ("FilterRules.txt\nfill\n", temp.readFile("listing")) << "no temporary file is left";
}

}  // namespace
