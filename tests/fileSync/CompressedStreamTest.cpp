/*
 * Runs data through CompressedOutputStream and CompressedInputStream and compares the results with
 * known bytes, with zlib and with the gzip tool. A writer is initialised on a target, written to
 * and closed once per gzip member, after which it can be initialised again for the next. The
 * reader decodes the first member of its source and reports damage through exceptions. Most tests
 * go through the helpers gzip() and gunzip(), which also vary how the data is cut into writes and
 * reads.
 */
#include "fileSync/CompressedInputStream.h"
#include "fileSync/CompressedOutputStream.h"

#include "common/Exception.h"
#include "tests/common/FsTestSupport.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/Gunzip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>


using namespace filesynctest;

namespace {

// Compresses the text as one member, in a single write or in pieces whose sizes repeat in turn:
// {1, 1000, 70000} writes 1, 1000, 70000, 1 and so on until the text ends. An empty text causes no
// write at all, so close() alone must produce the member.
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
    // Closing the compressor ends the member and flushes the target once, but leaves the target
    // open for its owner.
    EXPECT_EQ(target.closes, 0);
    EXPECT_EQ(target.flushes, 1);
    return target.bytes;
}

// sourceSizes shapes the reads from the compressed source and readSize those of the caller, so
// either side can be made to stop in the middle of a header, block or trailer.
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
    // Returned when decoding succeeds, so a missing failure shows up as a plain mismatch in the
    // test output.
    return "no failure";
}

// The literal holds zero bytes, so the length of 10 must be given.
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

}  // namespace

TEST(CompressedStreamTest, KnownOutputs) {
    // An empty member is 20 bytes: the header, an empty final deflate block of two bytes, and
    // eight zero bytes for the CRC and the length.
    EXPECT_EQ(gzip(""), kHeader + std::string("\x03\x00", 2) + std::string(8, '\0'));
    // The trailer is little-endian: the CRC 0x352441C2 is stored as C2 41 24 35, followed by the
    // length 3.
    EXPECT_EQ(gzip("abc"), kHeader + std::string("\x4B\x4C\x4A\x06\x00", 5) + std::string("\xC2\x41\x24\x35", 4) +
                               std::string("\x03\x00\x00\x00", 4));
}

TEST(CompressedStreamTest, RoundTripsWhateverTheSizes) {
    const std::string text = randomBytes(50000, 1) + std::string(300000, 'z') + randomBytes(100000, 2);
    const std::string compressed = gzip(text, {1, 1000, 70000});
    // The first write sets the level, so the blocks may differ; the bytes held never do.
    EXPECT_EQ(gunzip(gzip(text)), text);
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
    // Byte 3 of the header holds the flags, and 0x08 marks a stored name. Without it this test
    // would no longer cover a header longer than 10 bytes.
    ASSERT_NE(theirs[3] & 0x08, 0) << "gzip keeps the file name in the header";
    EXPECT_EQ(gunzip(theirs), text);
}

// CompressedInputStream stops after the first member, so it cannot notice a second one. This check
// through zlib does.
std::string zlibGunzip(const std::string& member) {
    std::string out;
    EXPECT_TRUE(agenttest::gunzipMember(member, out)) << "not one gzip member that ends cleanly";
    return out;
}

TEST(CompressedStreamTest, IncompressibleChunksAreStoredAndEveryChunkStaysOneGzipMember) {
    const std::string random = randomBytes(256 * 1024, 7);
    std::string text;
    while (text.size() < 200000) text += "line " + std::to_string(text.size()) + " of a log that repeats itself\n";
    std::string repeated;
    // Random bytes gain nothing from entropy coding, so this text shrinks only if the repeats 300
    // bytes back are found.
    const std::string motif = randomBytes(300, 9);
    while (repeated.size() < 100000) repeated += motif;
    std::string hex;
    // Sixteen equally likely digits carry four bits per byte, so this text shrinks to about half
    // although it has few useful repeats.
    for (char c : randomBytes(60000, 10)) hex += "0123456789abcdef"[static_cast<unsigned char>(c) & 15];
    // Sizes one below, at and one above the sample catch a decision that is made too early, too
    // late or not at all.
    const size_t sample = CompressibilityProbe::kSampleBytes;
    // Stored: in stored blocks; Deflated: to less than 3/4; Either: the
    // sample decides, the bytes held are the same.
    enum Form { Stored, Deflated, Either };
    struct Case {
        const char* name;
        std::string plain;
        std::vector<int> writeSizes;
        Form form;
    } cases[] = {
        {"empty", "", {}, Either},
        {"one byte", "x", {}, Either},
        {"random, one write", random, {}, Stored},
        {"random, written in pieces", random, {1000, 100, 70000}, Stored},
        {"random, shorter than the sample", random.substr(0, 1000), {}, Stored},
        {"random, one short of the sample", random.substr(0, sample - 1), {}, Stored},
        {"random, the sample exactly", random.substr(0, sample), {}, Stored},
        {"random, one past the sample", random.substr(0, sample + 1), {}, Stored},
        {"text, one write", text, {}, Deflated},
        {"text, written in pieces", text, {7, 5000}, Deflated},
        {"text, shorter than the sample", text.substr(0, 900), {1}, Deflated},
        {"text, one short of the sample", text.substr(0, sample - 1), {}, Deflated},
        {"text, one past the sample", text.substr(0, sample + 1), {}, Deflated},
        {"a random motif repeated", repeated, {}, Deflated},
        {"hex digits, random", hex, {}, Deflated},
        {"random, then text", random.substr(0, 50000) + text, {}, Either},
        {"text, then random", text.substr(0, 50000) + random, {}, Either},
        {"text with random after the sample", text.substr(0, sample) + random, {}, Either},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string member = gzip(c.plain, c.writeSizes);
        EXPECT_EQ(gunzip(member), c.plain) << c.name;
        EXPECT_EQ(zlibGunzip(member), c.plain) << c.name;
        writeFile(dir / "chunk.gz", member);
        int status = -1;
        EXPECT_EQ(fstest::run("gzip -dc " + fstest::quote(dir / "chunk.gz"), &status), c.plain) << c.name;
        // The round trip alone would not prove the form, since stored and deflated members decode
        // to the same bytes; the size bounds below do that.
        EXPECT_EQ(status, 0) << c.name;
        // Stored blocks cost 5 bytes each beside the 18 of the gzip frame; a
        // deflate search ends a block every 16384 symbols, stored blocks
        // run to 32 KiB and more.
        const size_t storedBound = c.plain.size() + 18 + 5 * ((c.plain.size() + 32767) / 32768 + 1);
        if (c.form == Deflated) {
            EXPECT_LT(member.size(), c.plain.size() * 3 / 4) << c.name;
        } else {
            EXPECT_LE(member.size(), storedBound) << c.name;
        }
    }
}

TEST(CompressedStreamTest, EachMemberChoosesItsOwnLevel) {
    CompressedOutputStream out;
    const std::string random = randomBytes(100000, 8);
    const std::string zeros(100000, '\0');
    // The alternating order shows that a choice made for one member does not carry over to the
    // next, in either direction.
    for (const std::string& plain : {random, zeros, random, zeros}) {
        RecordingOutputStream target;
        out.initializeStream(&target, 0);
        std::string copy = plain;
        out.write(copy.data(), static_cast<int>(copy.size()));
        out.close();
        EXPECT_EQ(zlibGunzip(target.bytes), plain);
        // Stored data grows by its framing, so only the random members may end up larger than
        // their input.
        EXPECT_EQ(target.bytes.size() > plain.size(), plain == random);
    }
}

TEST(CompressedStreamTest, HeaderWithNameCommentExtraAndCrcIsSkipped) {
    const std::string plain = gzip("hello");
    const std::string body = plain.substr(10);
    // The flag byte 0x1E announces a header CRC, extra data, a name and a comment. They follow in
    // the order the format fixes: a little-endian length of 3 with "xyz", two zero-terminated
    // strings, and two bytes in the place of the CRC.
    const std::string header = std::string("\x1f\x8b\x08\x1E\x00\x00\x00\x00\x00\x03", 10) + std::string("\x03\x00xyz", 5) +
                               "name.txt" + std::string(1, '\0') + "a comment" + std::string(1, '\0') + "CC";
    EXPECT_EQ(gunzip(header + body), "hello");
}

TEST(CompressedStreamTest, OnlyTheFirstMemberIsReadAndTheRestDrained) {
    PatternedInputStream source(gzip("one") + gzip("two") + "trailing junk", {7});
    CompressedInputStream in;
    in.initializeStream(&source, 65536);
    EXPECT_EQ(readAll(in), "one");
    // Reading stops at the end of "one", yet the source must have been consumed to its end,
    // including the second member and the junk.
    EXPECT_TRUE(source.eof());
    EXPECT_TRUE(in.eof());
}

TEST(CompressedStreamTest, Failures) {
    std::string badCrc = gzip("abc");
    // The last eight bytes are four of CRC and four of length, so this flips a bit in the third
    // CRC byte and leaves the data intact.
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
    // A read of no bytes must not consume anything: the next read still gets all three bytes. Zero
    // from a non-empty read means the end.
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

// One stream serves every block of an upload: whatever the blocks before,
// each member must be the bytes a fresh stream writes for the same input.
TEST(CompressedStreamTest, AReusedStreamWritesWhatAFreshOneWrites) {
    const std::string text = "The quick brown fox jumps over the lazy dog. ";
    std::string repeated;
    while (repeated.size() < 200000) repeated += text;
    // Empty, tiny, random and repetitive inputs follow each other so that leftovers from one kind
    // would show in another. The second pass puts even the first input after used state.
    const std::vector<std::string> inputs = {
        "",
        "a",
        randomBytes(1024, 21),
        repeated.substr(0, 3000),
        randomBytes(8192, 22),
        std::string(70000, '\0'),
        randomBytes(100000, 23) + repeated.substr(0, 50000),
        repeated.substr(0, 4096) + randomBytes(4096, 24),
        repeated,
        randomBytes(5000, 25),
    };
    CompressedOutputStream reused;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            RecordingOutputStream target;
            reused.initializeStream(&target, 0);
            std::string copy = inputs[i];
            // For the empty input this is a write of zero bytes, while gzip() makes no write. Both
            // must give the same member.
            reused.write(copy.data(), static_cast<int>(copy.size()));
            reused.close();
            EXPECT_EQ(target.bytes, gzip(inputs[i])) << "input " << i << " pass " << pass;
        }
    }
}

// A Block Put writes its chunk as a whole member: whatever the chunk and the
// members before it, the bytes must be those of a write and a close.
TEST(CompressedStreamTest, AMemberWrittenWholeIsTheBytesOfAWriteAndAClose) {
    std::string text;
    while (text.size() < 40000) text += "line " + std::to_string(text.size()) + " of a log that repeats itself\n";
    // The lengths lie around the probe's sample size and around 16384, and mix random with
    // repetitive data, so a shortcut for whole members is tried on both sides of those sizes.
    const std::vector<std::string> inputs = {
        "",
        "x",
        randomBytes(100, 31),
        randomBytes(CompressibilityProbe::kSampleBytes - 1, 32),
        randomBytes(CompressibilityProbe::kSampleBytes, 33),
        text.substr(0, 3000),
        randomBytes(8192, 34),
        randomBytes(16383, 35),
        randomBytes(16384, 36),
        std::string(16384, '\0'),
        randomBytes(16385, 37),
        text.substr(0, 4096) + randomBytes(8000, 38),
        randomBytes(40000, 39),
        text,
    };
    CompressedOutputStream reused;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            RecordingOutputStream target;
            reused.initializeStream(&target, 0);
            std::string copy = inputs[i];
            // No close() follows: writeMember has to finish the member, trailer included, and
            // flush the target once by itself, even when there are no bytes.
            reused.writeMember(copy.data(), static_cast<int>(copy.size()));
            EXPECT_EQ(target.bytes, gzip(inputs[i])) << "input " << i << " pass " << pass;
            EXPECT_EQ(target.flushes, 1) << "input " << i;
            EXPECT_EQ(target.closes, 0) << "input " << i;
        }
    }
}
