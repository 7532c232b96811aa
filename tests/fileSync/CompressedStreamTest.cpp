#include "fileSync/CompressedInputStream.h"
#include "fileSync/CompressedOutputStream.h"

#include "common/Exception.h"
#include "tests/common/FsTestSupport.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace filesynctest;

namespace {

std::string gzip(const std::string& plain, std::vector<int> writeSizes = {}) {
    RecordingOutputStream target;
    CompressedOutputStream out;
    out.initializeStream(&target, 262144);
    std::string copy = plain;
    size_t done = 0, next = 0;
    while (done < copy.size()) {
        const size_t n = writeSizes.empty() ? copy.size()
                                            : std::min<size_t>(writeSizes[next++ % writeSizes.size()], copy.size() - done);
        out.write(&copy[done], static_cast<int>(n));
        done += n;
    }
    out.close();
    EXPECT_EQ(target.closes, 0);
    EXPECT_EQ(target.flushes, 1);
    return target.bytes;
}

std::string gunzip(const std::string& compressed, std::vector<int> sourceSizes = {1 << 30}, int readSize = 65536) {
    PatternedInputStream source(compressed, std::move(sourceSizes));
    CompressedInputStream in;
    in.initializeStream(&source, 65536);
    return readAll(in, readSize);
}

std::string failureOf(const std::string& compressed) {
    try {
        gunzip(compressed);
    } catch (const Exception& e) {
        return e.what();
    }
    return "no failure";
}

const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

}  // namespace

TEST(CompressedStreamTest, KnownOutputs) {
    EXPECT_EQ(gzip(""), kHeader + std::string("\x03\x00", 2) + std::string(8, '\0'));
    EXPECT_EQ(gzip("abc"), kHeader + std::string("\x4B\x4C\x4A\x06\x00", 5) + std::string("\xC2\x41\x24\x35", 4) +
                               std::string("\x03\x00\x00\x00", 4));
}

TEST(CompressedStreamTest, RoundTripsWhateverTheSizes) {
    const std::string text = randomBytes(50000, 1) + std::string(300000, 'z') + randomBytes(100000, 2);
    const std::string compressed = gzip(text, {1, 1000, 70000});
    EXPECT_EQ(compressed, gzip(text));
    EXPECT_EQ(gunzip(compressed), text);
    EXPECT_EQ(gunzip(compressed, {1, 13, 70000}, 1000), text);
}

TEST(CompressedStreamTest, InitializedAgainForTheNextBlock) {
    CompressedOutputStream out;
    for (const std::string text : {"first block", "second"}) {
        RecordingOutputStream target;
        out.initializeStream(&target, 0);
        std::string copy = text;
        out.write(copy.data(), static_cast<int>(copy.size()));
        out.close();
        EXPECT_EQ(gunzip(target.bytes), text);
    }
}

TEST(CompressedStreamTest, GzipToolInterop) {
    TempDir dir;
    const std::string text = std::string(100000, 'q') + randomBytes(20000, 3);
    writeFile(dir / "ours.gz", gzip(text));
    int status = -1;
    EXPECT_EQ(fstest::run("gzip -dc " + fstest::quote(dir / "ours.gz"), &status), text);
    EXPECT_EQ(status, 0);

    writeFile(dir / "named", text);
    fstest::run("gzip -9 -k " + fstest::quote(dir / "named"), &status);
    EXPECT_EQ(status, 0);
    const std::string theirs = readFile(dir / "named.gz");
    ASSERT_NE(theirs[3] & 0x08, 0) << "gzip keeps the file name in the header";
    EXPECT_EQ(gunzip(theirs), text);
}

TEST(CompressedStreamTest, HeaderWithNameCommentExtraAndCrcIsSkipped) {
    const std::string plain = gzip("hello");
    const std::string body = plain.substr(10);
    const std::string header = std::string("\x1f\x8b\x08\x1E\x00\x00\x00\x00\x00\x03", 10) + std::string("\x03\x00xyz", 5) +
                               "name.txt" + std::string(1, '\0') + "a comment" + std::string(1, '\0') + "CC";
    EXPECT_EQ(gunzip(header + body), "hello");
}

TEST(CompressedStreamTest, OnlyTheFirstMemberIsReadAndTheRestDrained) {
    PatternedInputStream source(gzip("one") + gzip("two") + "trailing junk", {7});
    CompressedInputStream in;
    in.initializeStream(&source, 65536);
    EXPECT_EQ(readAll(in), "one");
    EXPECT_TRUE(source.eof());
    EXPECT_TRUE(in.eof());
}

TEST(CompressedStreamTest, Failures) {
    std::string badCrc = gzip("abc");
    badCrc[badCrc.size() - 6] ^= 1;
    const std::string long_ = gzip(randomBytes(100000, 5));
    struct Case {
        const char* name;
        std::string input;
        std::string message;
    } cases[] = {
        {"crc altered", badCrc, "Failed to read compressed: crc error\n"},
        {"no magic", "plain text, not gzip", "Failed to decompress stream: magic is wrong"},
        {"cut in the header", kHeader.substr(0, 6), "Failed to decompress stream: check header failed"},
        {"empty", "", "Failed to decompress stream: check header failed"},
        {"cut in the extra length", std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\x03\x05", 11),
         "Failed to decompress stream: check header failed"},
        {"not deflate", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", 10), "Failed to decompress stream: method or flags are wrong"},
        {"reserved flag", std::string("\x1f\x8b\x08\x20\x00\x00\x00\x00\x00\x03", 10), "Failed to decompress stream: method or flags are wrong"},
        {"cut in the data", long_.substr(0, long_.size() / 2), "Failed to read compressed file (3)"},
        {"corrupt data", kHeader + std::string(20, '\xff'), "Failed to read compressed file (3)"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.input), c.message) << c.name;
}

TEST(CompressedStreamTest, ZeroLengthReadLeavesTheSourceAlone) {
    PatternedInputStream source(gzip("abc"));
    CompressedInputStream in;
    in.initializeStream(&source, 65536);
    char buffer[4];
    EXPECT_EQ(in.read(buffer, 0), 0);
    EXPECT_EQ(in.read(buffer, 4), 3);
    EXPECT_EQ(in.read(buffer, 4), 0);
}

TEST(CompressedStreamTest, UseBeforeInitializingThrows) {
    CompressedOutputStream out;
    char data[1] = {0};
    EXPECT_THROW(out.write(data, 1), Exception);
    EXPECT_THROW(out.close(), Exception);
    CompressedInputStream in;
    EXPECT_THROW(in.read(data, 1), Exception);
}
