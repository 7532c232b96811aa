// Both devices change the same file while one device's link is held: once
// it is restored no edit is lost. Edit against edit keeps the file and one
// conflict copy on both devices; an edit against a deletion keeps the edit;
// a rename against an edit keeps both contents; an edit that reaches the
// portal before the other device removes its folder keeps the folder. A
// local edit made while the other device's version downloads is kept too,
// and so is a folder's rename made while the other device renames a file
// inside it.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using reliability::sha256;
using reliability::Tree;
using reliability::treeOf;
using reliability::Device;
using reliability::TwoDevicesTest;

class Conflicts : public TwoDevicesTest {
protected:
    void link(const Device& device, const std::string& state) {
        portal->command({{"cmd", "sync_link"}, {"device", device.name}, {"state", state}});
    }
    // The catalogue's newest version of each file, as a tree.
    Tree catalogueTree() {
        Tree tree;
        const JsonValue stored = catalogue();
        for (const JsonValue& file : stored["files"].asArray()) {
            const auto& versions = file["versions"].asArray();
            if (versions.empty() || versions.back()["sha256"].isNull()) continue;
            const std::string path = file["path"].asString();
            tree[(path.empty() ? "" : path + "/") + file["name"].asString()] = versions.back()["sha256"].asString();
        }
        return tree;
    }
    // The paths of a tree whose contents are these.
    std::vector<std::string> holding(const Tree& tree, const std::string& contents) {
        std::vector<std::string> found;
        for (const auto& entry : tree)
            if (entry.second == sha256(contents)) found.push_back(entry.first);
        return found;
    }
};

TEST_F(Conflicts, EditAgainstEditKeepsBothOnBothDevices) {
    a.write("shared.txt", "first version");
    ASSERT_TRUE(converged({{"shared.txt", sha256("first version")}})) << diagnostics();

    link(a, "hold");
    a.write("shared.txt", "A's edit");
    b.write("shared.txt", "B's edit");
    ASSERT_TRUE(eventually([&] {
        const JsonValue stored = catalogue();
        for (const JsonValue& file : stored["files"].asArray())
            for (const JsonValue& version : file["versions"].asArray())
                if (version.get("sha256", "") == sha256("B's edit")) return true;
        return false;
    })) << diagnostics();
    link(a, "restore");

    ASSERT_TRUE(converged()) << diagnostics();
    const Tree tree = treeOf(a.folder);
    EXPECT_EQ(holding(tree, "A's edit").size(), 1u);
    EXPECT_EQ(holding(tree, "B's edit").size(), 1u);
    EXPECT_TRUE(tree.count("shared.txt"));
    EXPECT_EQ(conflictCopies(), 2) << "one copy on each device";
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

TEST_F(Conflicts, EditAgainstDeletionKeepsTheEdit) {
    a.write("kept.txt", "first version");
    ASSERT_TRUE(converged({{"kept.txt", sha256("first version")}})) << diagnostics();

    link(a, "hold");
    a.write("kept.txt", "A's edit");
    b.remove("kept.txt");
    ASSERT_TRUE(eventually([&] { return deletions() == 1; })) << diagnostics();
    link(a, "restore");

    ASSERT_TRUE(converged({})) << diagnostics();
    EXPECT_EQ(holding(treeOf(a.folder), "A's edit").size(), 1u) << diagnostics();
    EXPECT_EQ(holding(treeOf(b.folder), "A's edit").size(), 1u);
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

// B removes a folder while A edits a file in it: A keeps the folder with its
// edit, and so does B once the edit reaches it.
TEST_F(Conflicts, FolderDeletionAgainstAnEditInsideKeepsTheEdit) {
    a.write("Folder/kept.txt", "first version");
    a.write("Folder/other.txt", "untouched");
    ASSERT_TRUE(converged({{"Folder/kept.txt", sha256("first version")}})) << diagnostics();

    link(a, "hold");
    a.write("Folder/kept.txt", "A's edit");
    b.remove("Folder");
    ASSERT_TRUE(eventually([&] { return deletions() >= 1; })) << diagnostics();
    link(a, "restore");

    ASSERT_TRUE(converged({{"Folder/kept.txt", sha256("A's edit")}})) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

// A's edit reaches the portal before B's removal of its folder, and B then
// makes new items, which the file system may give the removed items'
// inodes: the edit is kept on both devices and nothing B made moves.
TEST_F(Conflicts, AnEditThatReachesThePortalFirstKeepsTheFolderTheOtherDeviceRemoves) {
    a.write("Folder/kept.txt", "first version");
    ASSERT_TRUE(converged({{"Folder/kept.txt", sha256("first version")}})) << diagnostics();

    link(b, "hold");
    a.write("Folder/kept.txt", "A's edit");
    ASSERT_TRUE(eventually([&] { return !holding(catalogueTree(), "A's edit").empty(); })) << diagnostics();
    b.remove("Folder");
    b.write("made.txt", "made after the removal");
    b.write("Made/first.txt", "nested after the removal");
    link(b, "restore");

    ASSERT_TRUE(converged({{"Folder/kept.txt", sha256("A's edit")},
                           {"made.txt", sha256("made after the removal")},
                           {"Made/first.txt", sha256("nested after the removal")}}))
        << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

// B's edit reaches A as a newer version of the file A renamed and wins A's
// conflict (the portal's version wins); taking it moves A's file back to
// the portal's name first, so A's rename is undone and its file is kept as
// a conflict copy beside B's edit.
TEST_F(Conflicts, RenameAgainstEditKeepsBothContents) {
    a.write("draft.txt", "first version");
    ASSERT_TRUE(converged({{"draft.txt", sha256("first version")}})) << diagnostics();

    link(a, "hold");
    std::filesystem::rename(a.path("draft.txt"), a.path("final.txt"));
    b.write("draft.txt", "B's edit");
    ASSERT_TRUE(eventually([&] { return !holding(catalogueTree(), "B's edit").empty(); })) << diagnostics();
    link(a, "restore");

    ASSERT_TRUE(converged()) << diagnostics();
    for (const Tree& tree : {treeOf(a.folder), treeOf(b.folder)}) {
        EXPECT_EQ(holding(tree, "B's edit").size(), 1u) << diagnostics();
        EXPECT_EQ(holding(tree, "first version").size(), 1u) << "A's file";
    }
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

TEST_F(Conflicts, LocalEditDuringADownloadIsKept) {
    a.write("doc.txt", "first version");
    ASSERT_TRUE(converged({{"doc.txt", sha256("first version")}})) << diagnostics();

    // A's download of B's version stops after it began.
    const int mark = portal->mark();
    portal->command({{"cmd", "sync_hold_blocks"}, {"hold", true}});
    b.write("doc.txt", "B's edit");
    try {
        portal->waitFor({{"kind", "sync_block_held"}}, 1, 240, mark);
    } catch (const std::runtime_error& error) {
        portal->command({{"cmd", "sync_hold_blocks"}, {"hold", false}});
        FAIL() << "A never began to download: " << error.what() << "\n" << diagnostics();
    }
    a.write("doc.txt", "A's edit during the download");
    portal->command({{"cmd", "sync_hold_blocks"}, {"hold", false}});

    ASSERT_TRUE(converged()) << diagnostics();
    for (const Tree& tree : {treeOf(a.folder), treeOf(b.folder)}) {
        EXPECT_EQ(holding(tree, "A's edit during the download").size(), 1u) << diagnostics();
        EXPECT_EQ(holding(tree, "B's edit").size(), 1u);
    }
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

// A renames a folder while B renames a file in it, and A's rename reaches
// the portal only after A has heard of B's: A must not take the folder's
// old name back from the portal to place B's file (its rename would be
// lost); both devices end with the folder's new name and the file's.
TEST_F(Conflicts, FolderRenameAgainstARenameInsideKeepsBoth) {
    a.write("Folder/old.txt", "inside");
    ASSERT_TRUE(converged({{"Folder/old.txt", sha256("inside")}})) << diagnostics();

    link(a, "hold");
    std::filesystem::rename(a.path("Folder"), a.path("Renamed"));
    std::filesystem::rename(b.path("Folder/old.txt"), b.path("Folder/new.txt"));
    ASSERT_TRUE(eventually([&] { return catalogueTree().count("Folder/new.txt"); })) << diagnostics();
    // A's first upload of its rename fails: B's change reaches A first.
    portal->command({{"cmd", "cloudfs_error"}, {"msg_type", 50}, {"code", 1006}, {"text", "Try again"}});
    link(a, "restore");

    ASSERT_TRUE(converged({{"Renamed/new.txt", sha256("inside")}})) << treeOf(a.folder).size() << diagnostics();
    EXPECT_EQ(treeOf(a.folder).size(), 2u);
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

}  // namespace
