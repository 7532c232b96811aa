/*
 * Checks the line and whole-file helpers of FileUtils on small files, then the comparison and copy
 * rules of FileUniqueId. Each test that touches the disk works in its own temporary folder, so
 * none depends on another's files. A missing file shows up in two ways: readers that return text
 * give an empty string, while those that fill an argument return false. The last test joins both
 * halves by taking identities from real files through FSUtils.
 */
#include "common/FileUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/FileUniqueId.h"
#include "common/FSUtils.h"
#include "tests/common/FsTestSupport.h"
#include "tests/support/TempDir.h"

TEST(FileUtilsTest, ReadOneLineCountsLinesAndStripsLineEnds) {
    TempDir dir;
    dir.writeFile("two", "first\r\nsecond\n");
    EXPECT_EQ("first", FileUtils::readFirstLine(dir / "two"));
    EXPECT_EQ("second", FileUtils::readOneLine(dir / "two", 2));
    // Line numbers start at 1, and asking past the last line gives the same empty string as a
    // missing file.
    EXPECT_EQ("", FileUtils::readOneLine(dir / "two", 3));
    EXPECT_EQ("", FileUtils::readOneLine(dir / "missing", 1));
    // A line longer than the 1024-byte buffer counts as several.
    dir.writeFile("long", std::string(1500, 'a') + "\nnext\n");
    // The first read takes 1023 characters and leaves one byte for the terminator, so "line" 2 is
    // the remaining 477.
    EXPECT_EQ(std::string(1500 - 1023, 'a'), FileUtils::readOneLine(dir / "long", 2));
}

TEST(FileUtilsTest, ReadAllReadsLongTablesToTheEnd) {
    TempDir dir;
    std::string text;
    // Comes to 178890 bytes, above the 128000 that the next check demands.
    for (int i = 0; i < 5000; ++i) text += "server:/export/" + std::to_string(i) + " /mnt nfs rw 0 0\n";
    ASSERT_GT(text.size(), 1000u * 1024u / 8);
    dir.writeFile("mounts", text);
    EXPECT_EQ(text, FileUtils::readAll(dir / "mounts"));
    EXPECT_EQ("", FileUtils::readAll(dir / "missing"));
}

TEST(FileUtilsTest, ReadFileStopsAtMaxSize) {
    TempDir dir;
    std::string data(5000, '\0');
    // The pattern runs through all 256 byte values, zero and newline included, so a reader that
    // stops at either would fail.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    dir.writeFile("data", data);
    struct Case {
        unsigned long maxSize;
        size_t expected;
    } cases[] = {{1500, 1500}, {0, 5000}, {5000, 5000}, {999, 999}, {9000, 5000}};
    // A limit of 0 means no limit, and one beyond the end, such as 9000, gives just the 5000 bytes
    // there are.
    for (const Case& c : cases) {
        std::vector<char> read;
        ASSERT_TRUE(FileUtils::readFile(dir / "data", read, false, c.maxSize)) << c.maxSize;
        ASSERT_EQ(c.expected, read.size()) << c.maxSize;
        EXPECT_EQ(data.substr(0, c.expected), std::string(read.begin(), read.end()));
    }
    std::string missing;
    EXPECT_FALSE(FileUtils::readFile(dir / "missing", missing, false, 0));
}

TEST(FileUtilsTest, WriteFileCreatesEmptyAndPrivateFiles) {
    TempDir dir;
    ASSERT_TRUE(FileUtils::writeFile(dir / "empty", "", false, true));
    EXPECT_EQ("", dir.readFile("empty"));
    EXPECT_EQ(0600u, fstest::modeOf(dir / "empty"));
    ASSERT_TRUE(FileUtils::writeFile(dir / "text", "a\nb\n", true, false));
    EXPECT_EQ("a\nb\n", dir.readFile("text"));
    // Missing parent folders are not created; the write fails instead.
    EXPECT_FALSE(FileUtils::writeFile(dir / "no/such/folder", "x", false, false));
}

TEST(FileUtilsTest, ReadLineByKeyMatchesFromTheColumn) {
    TempDir dir;
    dir.writeFile("conf", "# comment\nxxkey=1\nkey=2\n");
    std::string line;
    // The key must start exactly at the given column: 2 finds it in "xxkey=1", while 0 passes over
    // that line to "key=2". The line end is kept, unlike in readOneLine.
    ASSERT_TRUE(FileUtils::readLineByKey(dir / "conf", "key", line, 2));
    EXPECT_EQ("xxkey=1\n", line);
    ASSERT_TRUE(FileUtils::readLineByKey(dir / "conf", "key", line, 0));
    EXPECT_EQ("key=2\n", line);
    EXPECT_FALSE(FileUtils::readLineByKey(dir / "conf", "nope", line, 0));
}

TEST(FileUniqueIdTest, EqualityRules) {
    unsigned char one[] = {1, 2, 3};
    unsigned char other[] = {9, 9};
    struct Case {
        FileUniqueId a;
        FileUniqueId b;
        bool equal;
    } cases[] = {
        {FileUniqueId(0, one, 3), FileUniqueId(0, other, 2), true},
        {FileUniqueId(5, one, 3), FileUniqueId(5, one, 2), false},
        {FileUniqueId(5, one, 3), FileUniqueId(5, one, 3), true},
        {FileUniqueId(5), FileUniqueId(5, nullptr, 4), true},
        {FileUniqueId(5), FileUniqueId(6), false},
    };
    // Two zero inodes are equal whatever their id bytes. Otherwise the length counts too, and a
    // null id with length 4 equals having no id.
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, c.a == c.b);
        EXPECT_EQ(!c.equal, c.a != c.b);
    }
}

TEST(FileUniqueIdTest, EmptyBytesAndDeepCopies) {
    unsigned char bytes[] = {1, 2, 3};
    FileUniqueId none(5, bytes, 0);
    ASSERT_NE(nullptr, none.getFsId());
    EXPECT_EQ(0, none.getFsId()[0]);
    // Compares addresses: an empty id points to the shared constant.
    EXPECT_EQ(FileUniqueId::EMPTY_FS_ID, none.getFsId());
    EXPECT_EQ(-1, none.getFsIdType());
    FileUniqueId original(7, bytes, 3);
    FileUniqueId copy(original);
    FileUniqueId assigned;
    assigned = original;
    // Clearing the source would show in both copies if they shared its bytes.
    original.setFsId(nullptr, 0);
    EXPECT_EQ(3, copy.getFsIdLength());
    EXPECT_EQ(2, assigned.getFsId()[1]);
    EXPECT_TRUE(FileUniqueId::ZERO_UNIQUE_ID == FileUniqueId());
    fsid_t fid = {};
    // Sets only the first three bytes, matching the copy's id; zeroing the first four-byte value
    // below wipes them all.
    std::memcpy(&fid, bytes, 3);
    EXPECT_TRUE(copy == fid);
    fid.__val[0] = 0;
    EXPECT_TRUE(copy != fid);
}

TEST(FileUniqueIdTest, IdentityOfAFileSurvivesARename) {
    TempDir dir;
    dir.writeFile("a", "x");
    FileUniqueId before = FSUtils::getFileUniqueID((dir / "a").c_str());
    ASSERT_EQ(0, FSUtils::rename((dir / "a").c_str(), (dir / "b").c_str(), false));
    // Needed because two failed lookups, both with inode 0, would compare equal below.
    EXPECT_NE(0, before.inode);
    EXPECT_TRUE(before == FSUtils::getFileUniqueID((dir / "b").c_str()));
    EXPECT_EQ(0, FSUtils::getFileUniqueID((dir / "a").c_str()).inode);
}
