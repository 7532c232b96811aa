// The reader of a file an upload sends: the bytes of the file in any
// pieces, from any position, and its end at the size it had when opened.
#include "common/SourceFileInputStream.h"

#include "common/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

namespace {

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// Everything from the position, in pieces of piece bytes.
std::string readAll(InputStream& in, int piece) {
    std::string out;
    std::string buffer(static_cast<size_t>(piece), '\0');
    for (;;) {
        const int got = in.read(buffer.data(), piece);
        if (got <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(got));
    }
    return out;
}

// Times far enough back that a relatime mount updates the access time on
// the next read.
void ageTimes(const std::string& path) {
    const time_t now = time(nullptr);
    const timespec times[2] = {{now - 2 * 86400, 0}, {now - 3 * 86400, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

time_t accessTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return st.st_atime;
}

struct ReadCase {
    size_t size;
    int piece;
    long long from;
};

class SourceFileInputStreamReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SourceFileInputStreamReadTest, GivesTheFilesBytesFromThePosition) {
    const ReadCase c = GetParam();
    TempDir dir;
    const std::string bytes = patterned(c.size);
    dir.writeFile("data", bytes);
    std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(dir / "data"));
    ASSERT_NE(nullptr, in);
    // A first pass to the end, then the seek: a chunk read back after chunking.
    readAll(*in, 4096);
    EXPECT_TRUE(in->eof());
    ASSERT_EQ(0, in->seekg(c.from));
    EXPECT_FALSE(in->eof());
    const std::string expected = c.from < static_cast<long long>(c.size) ? bytes.substr(static_cast<size_t>(c.from)) : "";
    EXPECT_EQ(expected, readAll(*in, c.piece));
    EXPECT_TRUE(in->eof());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SourceFileInputStreamReadTest,
                         ::testing::Values(ReadCase{0, 16, 0}, ReadCase{1, 16, 0}, ReadCase{4096, 4096, 0},
                                           ReadCase{4097, 4096, 1}, ReadCase{70000, 1000, 65536},
                                           ReadCase{70000, 100000, 3}, ReadCase{10, 4, 10}, ReadCase{10, 4, 50}));

TEST(SourceFileInputStreamTest, EndsAtTheSizeItWasOpenedWith) {
    TempDir dir;
    dir.writeFile("data", "0123456789");
    std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(dir / "data"));
    ASSERT_NE(nullptr, in);
    // Grown after the open: the upload's change check fails such a file.
    std::ofstream(dir / "data", std::ios::app) << "grown";
    EXPECT_EQ("0123456789", readAll(*in, 4));
}

// The size the upload's record gives is the end, as the open's own would be:
// a file that is no longer as listed fails the change check after the read,
// so the stream must neither run past the listed end nor invent bytes short
// of it.
TEST(SourceFileInputStreamTest, EndsAtTheListedSize) {
    const struct {
        long long listed;
        const char* expected;
    } cases[] = {{4, "0123"}, {10, "0123456789"}, {15, "0123456789"}, {-1, "0123456789"}, {0, "0123456789"}};
    TempDir dir;
    dir.writeFile("data", "0123456789");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(dir / "data", c.listed));
        ASSERT_NE(nullptr, in);
        EXPECT_EQ(c.expected, readAll(*in, 3));
        EXPECT_TRUE(in->eof());
    }
}

TEST(SourceFileInputStreamTest, ReadsAFileWithoutASizeToItsEnd) {
    // /proc files show a size of 0 and have contents.
    std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open("/proc/self/status"));
    ASSERT_NE(nullptr, in);
    EXPECT_NE(std::string::npos, readAll(*in, 64).find("Name:"));
}

TEST(SourceFileInputStreamTest, AMissingFileOpensNoStream) {
    TempDir dir;
    errno = 0;
    EXPECT_EQ(nullptr, SourceFileInputStream::open(dir / "missing"));
    EXPECT_EQ(ENOENT, errno);
}

TEST(SourceFileInputStreamTest, ReadingLeavesTheAccessTime) {
    TempDir dir;
    dir.writeFile("plain", "read as anything reads");
    dir.writeFile("data", "read for a backup");
    ageTimes(dir / "plain");
    ageTimes(dir / "data");
    const time_t before = accessTime(dir / "data");
    std::string bytes;
    std::ifstream(dir / "plain") >> bytes;
    if (accessTime(dir / "plain") == before) GTEST_SKIP() << "this file system does not record reads";
    std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(dir / "data"));
    ASSERT_NE(nullptr, in);
    EXPECT_EQ("read for a backup", readAll(*in, 64));
    EXPECT_EQ(before, accessTime(dir / "data"));
}

// Only the owner may read without moving the access time: anyone else
// still reads the file.
TEST(SourceFileInputStreamTest, AReaderThatDoesNotOwnTheFileReadsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    TempDir dir;
    dir.writeFile("data", "owned by root");
    ASSERT_EQ(0, chmod((dir / "data").c_str(), 0644));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The nobody user: not the owner, and without root's capabilities.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(dir / "data"));
        _exit(in && readAll(*in, 64) == "owned by root" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: not read; 2: could not become another user";
}

TEST(SourceFileInputStreamTest, AReadErrorThrowsInsteadOfEndingTheFile) {
    // A folder opens read-only and fails every read with EISDIR.
    TempDir dir;
    std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(dir.path()));
    ASSERT_NE(nullptr, in);
    char buffer[16];
    EXPECT_THROW(in->read(buffer, sizeof buffer), Exception);
}

}  // namespace
