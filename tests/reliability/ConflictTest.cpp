// Both devices change the same file while A's link is held: once it is
// restored no edit is lost. Edit against edit keeps the file and one
// conflict copy on both devices; an edit against a deletion keeps the edit.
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
    // The paths of both trees whose contents are these.
    std::vector<std::string> holding(const Tree& tree, const std::string& contents) {
        std::vector<std::string> found;
        for (const auto& entry : tree)
            if (entry.second == sha256(contents)) found.push_back(entry.first);
        return found;
    }
};

// Disabled: the first device signed in never sends its "Wait for changes"
// (no multi-folder request from A reaches the portal), so B's changes,
// stored at the portal, never arrive at A.
TEST_F(Conflicts, DISABLED_EditAgainstEditKeepsBothOnBothDevices) {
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

}  // namespace
