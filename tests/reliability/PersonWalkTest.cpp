// A person with two devices works in the synced folder as people do: edits,
// renames, moves between folders, removals, empty folders, names beyond
// ASCII and of the longest length, a symbolic link, a large file, and an
// edit on each device while one of them is switched off. Each step is
// checked from outside: both disks byte for byte, the portal's deletions,
// and what `zovractl status` tells the person.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <regex>

namespace {

namespace fs = std::filesystem;
using reliability::sha256;
using reliability::Tree;
using reliability::treeOf;
using reliability::TwoDevicesTest;

class PersonWalk : public TwoDevicesTest {
protected:
    // What `diff -r` says of the two folders; empty when they agree.
    std::string diffOfFolders() {
        return agenttest::shell("diff -r --no-dereference '" + a.folder + "' '" + b.folder + "' 2>&1");
    }
    std::vector<std::string> deletedNames() {
        std::vector<std::string> names;
        for (const JsonValue& record : deletionRecords()) names.push_back(record["name"].asString());
        return names;
    }
    bool portalHolds(const std::string& contents) {
        const JsonValue stored = catalogue();
        for (const JsonValue& file : stored["files"].asArray())
            for (const JsonValue& version : file["versions"].asArray())
                if (version.get("sha256", "") == sha256(contents)) return true;
        return false;
    }
};

TEST_F(PersonWalk, EverydayChangesReachTheOtherDevice) {
    a.write("Letters/draft.txt", "first draft");
    a.write("Letters/keep.txt", "kept as it is");
    a.write("Photos/old name.txt", "a photo's notes");
    ASSERT_TRUE(
        converged({{"Letters/draft.txt", sha256("first draft")}, {"Photos/old name.txt", sha256("a photo's notes")}}))
        << diagnostics();

    a.write("Letters/draft.txt", "second draft, longer than the first");
    fs::rename(a.path("Photos/old name.txt"), a.path("Photos/new name.txt"));
    fs::create_directories(a.path("Archive"));
    fs::rename(a.path("Letters/keep.txt"), a.path("Archive/keep.txt"));
    fs::create_directories(a.path("Empty/Inner"));
    const std::string accented = "Überweisung für Zoë – résumé 日本語.txt";
    a.write(accented, "non-ASCII name");
    ASSERT_TRUE(converged({{"Letters/draft.txt", sha256("second draft, longer than the first")},
                           {"Photos/new name.txt", sha256("a photo's notes")},
                           {"Archive/keep.txt", sha256("kept as it is")},
                           {"Empty/Inner", "dir"},
                           {accented, sha256("non-ASCII name")}}))
        << diagnostics();
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    EXPECT_FALSE(b.exists("Photos/old name.txt"));
    EXPECT_FALSE(b.exists("Letters/keep.txt"));
    EXPECT_EQ(diffOfFolders(), "") << diagnostics();
    EXPECT_EQ(deletions(), 0) << "a rename and a move delete nothing\n" << diagnostics();

    b.remove("Archive/keep.txt");
    ASSERT_TRUE(eventually([&] { return !a.exists("Archive/keep.txt"); })) << diagnostics();
    ASSERT_TRUE(barrier(b, a)) << diagnostics();
    EXPECT_EQ(diffOfFolders(), "") << diagnostics();
    EXPECT_EQ(deletedNames(), std::vector<std::string>{"keep.txt"}) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
    EXPECT_EQ(conflictCopies(), 0);
}

// The longest name the disk takes (255 bytes) is the one a downloaded
// file's temporary name must not outgrow.
TEST_F(PersonWalk, AFileWithTheLongestNameArrives) {
    const std::string longest = "Letters/" + std::string(251, 'L') + ".txt";
    a.write(longest, "the longest name a disk takes");
    ASSERT_TRUE(converged({{longest, sha256("the longest name a disk takes")}})) << diagnostics();
    EXPECT_EQ(diffOfFolders(), "");
    EXPECT_EQ(deletions(), 0);
}

// A film's worth of bytes in the whole suite; a fifth of it in CI's subset,
// sized for the ASan agent.
TEST_F(PersonWalk, ALargeFileArrivesWhole) {
    std::string contents(size_t(reliability::fullSuite() ? 100 : 20) << 20, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= contents.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(&contents[i], &word, 8);
    }
    a.write("Video/holiday.bin", contents);
    ASSERT_TRUE(converged({{"Video/holiday.bin", sha256(contents)}})) << diagnostics();
    EXPECT_EQ(diffOfFolders(), "");
    EXPECT_EQ(deletions(), 0);
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

TEST_F(PersonWalk, ASymbolicLinkArrivesAsALink) {
    a.write("Letters/draft.txt", "first draft");
    ASSERT_EQ(::symlink("Letters/draft.txt", a.path("link to draft").c_str()), 0);
    ASSERT_TRUE(converged({{"Letters/draft.txt", sha256("first draft")},
                           {"link to draft", "link " + sha256("Letters/draft.txt")}}))
        << diagnostics();
    EXPECT_EQ(fs::read_symlink(b.path("link to draft")), "Letters/draft.txt");
    EXPECT_EQ(diffOfFolders(), "");
    EXPECT_EQ(deletions(), 0);
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

TEST_F(PersonWalk, EditsOnBothDevicesWhileOneIsOffAreBothKept) {
    a.write("Notes/plan.txt", "the plan");
    ASSERT_TRUE(converged({{"Notes/plan.txt", sha256("the plan")}})) << diagnostics();

    stop(b);
    a.write("Notes/plan.txt", "A's plan, edited while B was off");
    b.write("Notes/plan.txt", "B's plan, edited while switched off");
    ASSERT_TRUE(eventually([&] { return portalHolds("A's plan, edited while B was off"); })) << diagnostics();
    ASSERT_NO_FATAL_FAILURE(start(b));

    ASSERT_TRUE(eventually([&] { return portalHolds("B's plan, edited while switched off"); })) << diagnostics();
    ASSERT_TRUE(converged()) << diagnostics();
    ASSERT_TRUE(barrier(b, a)) << diagnostics();
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    EXPECT_EQ(diffOfFolders(), "");
    // Both edits on each disk: the plan under its own name, the other in a
    // conflict copy beside it named as the product names them.
    const Tree tree = treeOf(a.folder);
    const std::regex copyName(R"(Notes/plan - (rel-user's )?Conflict On \d{4}_\d\d_\d\d \d\d_\d\d_\d\d(-\d+)?\.txt)");
    std::vector<std::string> copies, holders;
    for (const auto& entry : tree) {
        if (std::regex_match(entry.first, copyName)) copies.push_back(entry.first);
        if (entry.second == sha256("A's plan, edited while B was off") ||
            entry.second == sha256("B's plan, edited while switched off"))
            holders.push_back(entry.first);
    }
    EXPECT_EQ(copies.size(), 1u) << diagnostics();
    ASSERT_EQ(holders.size(), 2u) << diagnostics();
    EXPECT_TRUE(tree.count("Notes/plan.txt"));
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

}  // namespace
