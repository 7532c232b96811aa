// Two devices of one user keep one folder in sync through the portal: what
// either makes, changes or removes reaches the other, and the portal's
// catalogue holds every byte written.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using reliability::sha256;
using reliability::TwoDevicesTest;

class TwoWaySync : public TwoDevicesTest {};

TEST_F(TwoWaySync, ChangesOfOneDeviceReachTheOther) {
    a.write("hello.txt", "made at A");
    a.write("Nested/Deeper/note.txt", "a nested note");
    ASSERT_TRUE(converged({{"hello.txt", sha256("made at A")}, {"Nested/Deeper/note.txt", sha256("a nested note")}}))
        << diagnostics();
    EXPECT_EQ(deletions(), 0);
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
    EXPECT_EQ(conflictCopies(), 0);
}

TEST_F(TwoWaySync, ChangesOfEitherDeviceReachTheOther) {
    a.write("hello.txt", "made at A");
    a.write("Nested/Deeper/note.txt", "a nested note");
    ASSERT_TRUE(converged({{"hello.txt", sha256("made at A")}, {"Nested/Deeper/note.txt", sha256("a nested note")}}))
        << diagnostics();

    b.write("hello.txt", "changed at B");
    b.write("reply.txt", "made at B");
    ASSERT_TRUE(converged({{"hello.txt", sha256("changed at B")}, {"reply.txt", sha256("made at B")}}))
        << diagnostics();

    b.remove("reply.txt");
    ASSERT_TRUE(eventually([&] { return !a.exists("reply.txt"); })) << diagnostics();
    EXPECT_TRUE(converged());
    // The one deletion the user made, and nothing else.
    const auto records = deletionRecords();
    ASSERT_EQ(records.size(), 1u) << diagnostics();
    EXPECT_EQ(records[0]["name"].asString(), "reply.txt");
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
    EXPECT_EQ(conflictCopies(), 0);
}

}  // namespace
