// What one device makes in the synced folder lands at the other as the
// sync record keeps it (Size, WriteTime, Type): the same bytes under the
// same name, however awkward the name, long the path or odd the file, and
// the same whole-second modification time. Modes stay each device's own
// (ModeChangeTest).
#include "tests/reliability/TwoDevices.h"
#include "tests/support/NoiseBytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using reliability::sha256;
using reliability::Tree;
using reliability::TwoDevicesTest;

using agenttest::noise;

class SyncFidelity : public TwoDevicesTest {
protected:
    static time_t mtimeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mtime : time_t(-1);
    }
};

TEST_F(SyncFidelity, WhatOneDeviceMakesLandsAtTheOtherByteForByteUnderItsName) {
    std::string deep;
    for (int level = 0; level < 40; ++level) {
        char name[32];
        std::snprintf(name, sizeof name, "level-%02d-abcdefghijklmnopqr", level);
        deep += (deep.empty() ? "" : "/") + std::string(name);
    }
    ASSERT_GT(deep.size(), 1024u);
    const struct {
        std::string path;
        std::string contents;
        time_t mtime;  // 0: as written
        const char* why;
    } files[] = {
        {"empty-file", "", 1400000000, "a 0-byte file"},
        {"one-byte", "x", 1400003600, "the smallest file with a chunk"},
        {"one-chunk.bin", std::string(256 << 10, 'c'), 0, "exactly the longest chunk"},
        {"past-one-chunk.bin", std::string((256 << 10) + 1, 'c'), 0, "the longest chunk and a byte"},
        {"few-mib.bin", noise((3 << 20) + 12345, 5), 0, "many chunks, a short last one"},
        {"with space and 'quotes' \"too\"", "q", 0, "blanks and quotes"},
        {"-leading-dash", "d", 0, "a name that reads as an option"},
        {"back\\slash", "b", 0, "a backslash is a name byte here"},
        {"caf\xc3\xa9", "composed", 0, "a non-ASCII name (NFC)"},
        {"na\xcc\x88ive", "decomposed", 0, "a non-ASCII name (NFD)"},
        {std::string(255, 'n'), "longest name", 0, "a name of 255 bytes"},
        {deep + "/bottom.txt", "forty levels down", 0, "a path of over 1024 bytes"},
        {"old-1990", "from 1990", 631152000, "WriteTime before 2000"},
    };
    Tree expected;
    for (const auto& file : files) {
        a.write(file.path, file.contents);
        if (file.mtime != 0) {
            const struct timespec times[2] = {{file.mtime, 0}, {file.mtime, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, a.path(file.path).c_str(), times, 0)) << file.path;
        }
        expected[file.path] = sha256(file.contents);
    }
    ASSERT_EQ(0, ::mkdir(a.path("empty-folder").c_str(), 0755));
    expected["empty-folder"] = "dir";
    ASSERT_EQ(0, ::symlink("one-byte", a.path("link-to-file").c_str()));
    ASSERT_EQ(0, ::symlink("/etc/hostname", a.path("link-absolute").c_str()));
    for (const char* link : {"link-to-file", "link-absolute"}) {
        char target[256] = {};
        ASSERT_GT(::readlink(a.path(link).c_str(), target, sizeof target - 1), 0);
        expected[link] = "link " + sha256(target);
    }
    ASSERT_TRUE(converged(expected)) << diagnostics();
    for (const auto& file : files) {
        SCOPED_TRACE(file.why);
        EXPECT_EQ(agenttest::slurp(b.path(file.path)), file.contents) << file.path.substr(0, 80);
        EXPECT_EQ(mtimeOf(b.path(file.path)), mtimeOf(a.path(file.path))) << file.path.substr(0, 80);
    }
    EXPECT_EQ(deletions(), 0);
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
    EXPECT_EQ(conflictCopies(), 0);
}

// A link is kept by its own text (Type=symLink), whatever it points at: one
// whose target is missing is a link all the same.
TEST_F(SyncFidelity, ADanglingLinkLandsAtTheOtherDevice) {
    ASSERT_EQ(0, ::symlink("nowhere/at all", a.path("link-dangling").c_str()));
    a.write("beside.txt", "beside the link");
    ASSERT_TRUE(converged({{"link-dangling", "link " + sha256("nowhere/at all")},
                           {"beside.txt", sha256("beside the link")}}))
        << diagnostics();
    EXPECT_EQ(deletions(), 0);
}

// Two names that are one under the sync cache's collation (NFC and NFD of
// one word, compared after decomposition) share one row: the first keeps
// it and syncs, the other stays at its device. Neither is lost, and the
// portal never stores one's bytes as a version of the other.
TEST_F(SyncFidelity, NamesEqualUnderNormalisationStayWhereTheyAreAndNeitherIsLost) {
    const std::string composed = "caf\xc3\xa9", decomposed = "cafe\xcc\x81";
    a.write(composed, "composed");
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    a.write(decomposed, "decomposed");
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    EXPECT_EQ(a.read(composed), "composed");
    EXPECT_EQ(a.read(decomposed), "decomposed");
    EXPECT_EQ(b.read(composed), "composed");
    EXPECT_FALSE(b.exists(decomposed));
    const JsonValue stored = catalogue();
    for (const JsonValue& file : stored["files"].asArray()) {
        for (const JsonValue& version : file["versions"].asArray()) {
            if (!version["sha256"].isNull() && version["sha256"].asString() == sha256("decomposed")) {
                EXPECT_EQ(file["name"].asString(), decomposed) << "stored as a version of another name";
            }
        }
    }
    EXPECT_EQ(deletions(), 0);
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

}  // namespace
