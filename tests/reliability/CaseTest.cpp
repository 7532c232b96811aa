// Names that differ only in letter case, made on two devices whose disks
// tell them apart (ext4 and the like): each device keeps its own file, and
// the portal never stores one file's bytes as a version of the other.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using reliability::sha256;
using reliability::TwoDevicesTest;

class LetterCase : public TwoDevicesTest {
protected:
    void prepare() override {
        std::filesystem::create_directories(a.folder);
        a.write("probe", "");
        const bool folds = a.exists("PROBE");
        a.remove("probe");
        if (folds) GTEST_SKIP() << "the test folder's disk does not tell letter cases apart";
    }
    // The contents of every version the portal stores under this name.
    std::vector<std::string> storedUnder(const std::string& name) {
        std::vector<std::string> found;
        const JsonValue stored = catalogue();
        for (const JsonValue& file : stored["files"].asArray())
            if (file["path"].asString().empty() && file["name"].asString() == name)
                for (const JsonValue& version : file["versions"].asArray())
                    if (!version["sha256"].isNull()) found.push_back(version["sha256"].asString());
        return found;
    }
};

TEST_F(LetterCase, EachDeviceKeepsItsOwnFile) {
    a.write("Report.txt", "A's report");
    b.write("report.txt", "B's report");
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    ASSERT_TRUE(barrier(b, a)) << diagnostics();

    EXPECT_EQ(a.read("Report.txt"), "A's report");
    EXPECT_EQ(b.read("report.txt"), "B's report");
    for (const std::string& stored : storedUnder("Report.txt"))
        EXPECT_NE(stored, sha256("B's report")) << "B's bytes stored as a version of A's file";
    for (const std::string& stored : storedUnder("report.txt"))
        EXPECT_NE(stored, sha256("A's report")) << "A's bytes stored as a version of B's file";
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

// Found by the rescan at start, not by the change listener: the file keeps
// its identity under the new spelling, and the portal hears of no deletion.
TEST_F(LetterCase, ARenameMadeWhileTheAgentIsOffReachesTheOtherDevice) {
    a.write("lower.txt", "A's file");
    ASSERT_TRUE(converged({{"lower.txt", sha256("A's file")}})) << diagnostics();
    stop(a);
    std::filesystem::rename(a.path("lower.txt"), a.path("Lower.txt"));
    a.note("rename lower.txt Lower.txt");
    ASSERT_NO_FATAL_FAILURE(start(a));

    ASSERT_TRUE(eventually([&] { return b.exists("Lower.txt") && !b.exists("lower.txt"); })) << diagnostics();
    EXPECT_EQ(b.read("Lower.txt"), "A's file");
    EXPECT_TRUE(converged({{"Lower.txt", sha256("A's file")}})) << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
    EXPECT_EQ(conflictCopies(), 0);
}

}  // namespace
