// File identity values: equality and the order of ordered containers.
#include "fileSync/CloudFile.h"
#include "fileSync/FileGuid.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(FileGuidTest, OrderPutsTheDeviceTextBeforeTheCounter) {
    const struct {
        FileGuid a;
        FileGuid b;
        bool less;
        bool greater;
    } cases[] = {
        {FileGuid(), FileGuid(), false, false},
        {FileGuid("A", 5), FileGuid("A", 6), true, false},
        {FileGuid("A", 6), FileGuid("B", 1), true, false},
        {FileGuid("AB", 1), FileGuid("A", 9), false, true},
        {FileGuid("A", 1ull << 63), FileGuid("A", 5), false, true},
        {FileGuid("a", 1), FileGuid("A", 1), false, true},
        {FileGuid(std::string("\xff", 1), 0), FileGuid("z", 0), false, true},
        {FileGuid(std::string("x\0y", 3), 1), FileGuid("x", 1), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.device + "/" + std::to_string(c.a.version) + " vs " + c.b.device + "/" +
                     std::to_string(c.b.version));
        EXPECT_EQ(c.less, c.a < c.b);
        EXPECT_EQ(c.greater, c.b < c.a);
        EXPECT_EQ(!c.less && !c.greater, c.a == c.b);
        EXPECT_EQ(c.a == c.b, GuidComp()(c.a, c.b) == GuidComp()(c.b, c.a));
    }
    EXPECT_FALSE(FileGuid("A", 1) == FileGuid("A", 2));
    EXPECT_FALSE(FileGuid("dev", 1) == FileGuid("DEV", 1));
}

TEST(FileGuidTest, BuiltFromACloudFileTakesTheGuidPairAndClearsToEmpty) {
    CloudFile file;
    file.mGuidDevice = "creator";
    file.mGuidVersion = 7;
    file.mGvsnDevice = "editor";
    file.mGvsnVersion = 12;
    FileGuidGvsn both(&file);
    EXPECT_EQ(FileGuid("creator", 7), FileGuid(&file));
    EXPECT_EQ(FileGuid("creator", 7), both.guid);
    EXPECT_EQ(FileGuid("editor", 12), both.gvsn);
    file.mGvsnDevice = "creator";
    file.mGvsnVersion = 7;
    FileGuidGvsn same(&file);
    EXPECT_EQ(same.guid, same.gvsn);
    both.clear();
    EXPECT_EQ(FileGuid(), both.guid);
    EXPECT_EQ(FileGuid(), both.gvsn);
    EXPECT_TRUE(both.guid.device.empty());
    EXPECT_EQ(0u, both.gvsn.version);

    std::map<FileGuid, int, GuidComp> byGuid;
    byGuid[FileGuid("B", 1)] = 1;
    byGuid[FileGuid("A", 9)] = 2;
    byGuid[FileGuid("A", 2)] = 3;
    byGuid[FileGuid("A", 2)] = 4;
    ASSERT_EQ(3u, byGuid.size());
    EXPECT_EQ(4, byGuid.begin()->second);
    EXPECT_EQ(1, byGuid.rbegin()->second);
}

}  // namespace
