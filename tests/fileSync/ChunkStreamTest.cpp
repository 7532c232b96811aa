/*
 * Checks ChunkStream against slower, independent calculations of the same results. A
 * PatternedInputStream serves the data in chosen read sizes, chunkFrom pulls chunk after chunk out
 * of the stream, and the cuts, ids and fingerprints are compared with referenceCuts, OpenSSL's
 * HMAC and a fingerprint of the whole chunk. The fingerprint tables are checked too, by polynomial
 * arithmetic done bit by bit. The minimum size and the boundary mask are globals: the fixture sets
 * the first before each of its tests, and building a stream sets the second.
 */
#include "fileSync/ChunkStream.h"

#include "fileSync/ChunkFingerprint.h"
#include "fileSync/RabinFingerprint.h"
#include "tests/common/FsTestSupport.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>

using namespace filesynctest;

namespace {

const std::string kKey(32, '\x5a');

// Polynomial arithmetic of the fingerprint written out bit by bit, to check
// the tables against their definition.
uint32_t reduceTimesX(uint32_t a) {
    // The shift multiplies by x. If that reaches bit 31, the XOR subtracts the polynomial, which
    // clears the bit again: 0x40000000 becomes 0x80000000 and then 0x000C8805. The input must be
    // below 2^31, or its top bit would be lost.
    a <<= 1;
    return (a & 0x80000000u) ? a ^ 0x800C8805u : a;
}
// Horner's scheme from the highest bit of a down: double what is there, then add b if the bit is
// set. For a = 3 this gives b, then b times x plus b, reduced at each step, so b must already be
// below 2^31.
uint32_t polyMulMod(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int bit = 31; bit >= 0; --bit) {
        r = reduceTimesX(r);
        if ((a >> bit) & 1) r ^= b;
    }
    return r;
}
uint32_t polyXPow(int n) {
    uint32_t r = 1;
    while (n-- > 0) r = reduceTimesX(r);
    return r;
}

struct Cut {
    size_t offset;
    size_t length;
    bool operator==(const Cut& o) const { return offset == o.offset && length == o.length; }
};

// The chunking rule as a plain byte loop.
std::vector<Cut> referenceCuts(const std::string& data, int p) {
    // The longest chunk is p * 4096 bytes, 262144 for p = 64, but never more than 24 bits can
    // hold: p = 4096 would give 16777216 and is cut to 16777215.
    const size_t maxLength = std::min<size_t>(size_t(p) * 4096, (1u << 24) - 1);
    // Gives a mask of low ones when p is a power of two: p = 64 gives 0xFFFF, so past the minimum
    // about one position in 65536 is a boundary.
    const uint32_t mask = uint32_t(p) * 1024 - 1;
    uint8_t window[48] = {};
    int position = 0;
    uint32_t fingerprint = 0;
    std::vector<Cut> cuts;
    size_t start = 0, length = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        // Steps on before use, so the first byte goes to slot 1. The slot then holds the byte from
        // 48 steps ago, or zero at the start, and that byte leaves the window.
        position = position == 47 ? 0 : position + 1;
        const uint8_t out = window[position];
        window[position] = static_cast<uint8_t>(data[i]);
        // U takes out what the leaving byte still adds to the fingerprint. Then t moves up by 8
        // bits, and T, looked up by the 8 bits from bit 23 up, puts back in reduced form what the
        // shift pushed past bit 30.
        const uint32_t t = fingerprint ^ RabinFingerprint::U[out];
        fingerprint = ((t << 8) | static_cast<uint8_t>(data[i])) ^ RabinFingerprint::T[t >> 23];
        ++length;
        // The length limit cuts whatever the fingerprint says, and the fingerprint counts only
        // from 1024 bytes on. Neither window nor fingerprint is reset at a cut, so the bytes
        // before it still affect the next 47.
        if (length >= maxLength || (length >= 1024 && ((fingerprint ^ 0x3D) & mask) == 0)) {
            cuts.push_back({start, length});
            start += length;
            length = 0;
        }
    }
    // What is left at the end becomes a last chunk, which may be shorter than the minimum. Empty
    // data gives no cut at all.
    if (length > 0) cuts.push_back({start, length});
    return cuts;
}

std::string hmacOf(const std::string& bytes) {
    unsigned char out[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
         bytes.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

struct Chunked {
    std::vector<Cut> cuts;
    std::vector<std::string> ids;
    std::vector<ChunkFingerprint> fingerprints;
};

Chunked chunkFrom(ChunkStream& stream) {
    ChunkMetaData meta;
    Chunked result;
    size_t offset = 0;
    // One record is used for all chunks, so its values are copied out before the next call. The
    // offset is the sum of the lengths so far.
    while (stream.getNextChunkMetaData(kKey.data(), static_cast<int>(kKey.size()), &meta)) {
        result.cuts.push_back({offset, meta.getLength()});
        result.ids.emplace_back(meta.getChunkId(), 20);
        result.fingerprints.push_back(meta.getFingerprint().value());
        offset += meta.getLength();
    }
    return result;
}

Chunked chunk(InputStream& source, int p) {
    ChunkStream stream(&source, p);
    return chunkFrom(stream);
}

// The default read size is larger than any data used here, so a read is bounded by what the stream
// asks for and by what is left.
Chunked chunk(const std::string& data, int p, std::vector<int> readSizes = {1 << 30}) {
    PatternedInputStream source(data, std::move(readSizes));
    return chunk(source, p);
}

class ChunkSettingsTest : public ::testing::Test {
protected:
    // referenceCuts has 1024 written into it, so the global must hold the same value or the cuts
    // would differ.
    void SetUp() override { gChunkStreamMinSize = 1024; }
};

}  // namespace

TEST(RabinFingerprintTest, TablesFollowTheirDefinition) {
    EXPECT_EQ(RabinFingerprint::T[1], 0x800C8805u);
    EXPECT_EQ(RabinFingerprint::T[2], 0x0019100Au);
    EXPECT_EQ(RabinFingerprint::T[3], 0x8015980Fu);
    EXPECT_EQ(RabinFingerprint::U[1], 0x75A29922u);
    EXPECT_EQ(RabinFingerprint::U[2], 0x6B49BA41u);
    // A byte pushed past the top of the 31-bit value stands for a multiple of x^31, and the byte
    // leaving the window has been moved up 47 times by 8 bits, which is x^376.
    const uint32_t x31 = polyXPow(31), x376 = polyXPow(376);
    for (uint32_t j = 0; j < 256; ++j) {
        // The extra bit 31 cancels the one that the shift by 8 leaves there when the lowest bit of
        // j is set. So T[1] is x^31 reduced, 0x000C8805, with the top bit added: 0x800C8805.
        EXPECT_EQ(RabinFingerprint::T[j], polyMulMod(j, x31) | ((j & 1) << 31)) << j;
        EXPECT_EQ(RabinFingerprint::U[j], polyMulMod(j, x376)) << j;
    }
}

TEST(RabinFingerprintTest, WindowOfFortyEightBytes) {
    RabinFingerprint fingerprint;
    fingerprint.slide(0x01);
    // After 47 zeros the 1 is the oldest byte in the window and stands at x^376, the value of
    // U[1]. One more zero pushes it out and leaves 0.
    for (int i = 0; i < 47; ++i) fingerprint.slide(0);
    EXPECT_EQ(fingerprint.value(), 0x75A29922u);
    fingerprint.slide(0);
    EXPECT_EQ(fingerprint.value(), 0u);

    RabinFingerprint abc;
    for (char c : std::string("abc")) abc.slide(static_cast<uint8_t>(c));
    // Three bytes take 24 bits, so nothing has been reduced yet and the value is the bytes
    // themselves.
    EXPECT_EQ(abc.value(), 0x00616263u);
}

TEST_F(ChunkSettingsTest, EmptySourceLeavesTheRecordUntouched) {
    PatternedInputStream source("");
    ChunkStream stream(&source, 64);
    ChunkMetaData meta;
    EXPECT_FALSE(stream.getNextChunkMetaData(kKey.data(), 32, &meta));
    EXPECT_EQ(meta.getLength(), 0u);
    // 21 bytes: the id and the terminator after it.
    EXPECT_EQ(std::string(meta.getChunkId(), 21), std::string(21, '\0'));
}

// A file answers each read after its end with another system call: the
// chunker asks for the end once, however many chunks and fills it makes.
TEST_F(ChunkSettingsTest, TheSourceIsAskedForItsEndOnce) {
    struct EndCounting : PatternedInputStream {
        using PatternedInputStream::PatternedInputStream;
        // Counts the reads that report the end by returning 0.
        int read(char* buffer, int length) override {
            const int n = PatternedInputStream::read(buffer, length);
            if (n == 0) ++ends;
            return n;
        }
        int ends = 0;
    };
    // An empty source must be asked once as well. 2240 bytes at 1000 a read come as 1000, 1000 and
    // 240, so a short read must not be taken for the end.
    const struct {
        size_t size;
        std::vector<int> readSizes;
    } cases[] = {{0, {1 << 30}}, {2240, {1 << 30}}, {2240, {1000}}, {300 * 1024, {1 << 30}}, {300 * 1024, {7000}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        const std::string data = randomBytes(c.size, 3);
        EndCounting source(data, c.readSizes);
        const Chunked chunks = chunk(source, 4);
        EXPECT_EQ(chunks.cuts, referenceCuts(data, 4));
        EXPECT_EQ(source.ends, 1);
    }
}

TEST_F(ChunkSettingsTest, LengthsOfChunks) {
    // 1000 bytes are below the minimum and stay whole. Zeros keep the fingerprint at 0, which
    // never meets the boundary condition, so only the length limit cuts them: 2^24 + 10 bytes give
    // 16777215 and a rest of 11.
    struct Case {
        const char* name;
        std::string data;
        int p;
        std::vector<size_t> lengths;
    } cases[] = {
        {"1000 random bytes", randomBytes(1000, 1), 64, {1000}},
        {"1 MiB of zeros", std::string(1 << 20, '\0'), 64, {262144, 262144, 262144, 262144}},
        {"262144 zeros", std::string(262144, '\0'), 64, {262144}},
        {"262145 zeros", std::string(262145, '\0'), 64, {262144, 1}},
        {"2^24 + 10 zeros at P 4096", std::string((1 << 24) + 10, '\0'), 4096, {(1u << 24) - 1, 11}},
    };
    for (const auto& c : cases) {
        const Chunked result = chunk(c.data, c.p);
        std::vector<size_t> lengths;
        for (const Cut& cut : result.cuts) lengths.push_back(cut.length);
        EXPECT_EQ(lengths, c.lengths) << c.name;
    }
    // Left by the last case, the one with p = 4096.
    EXPECT_EQ(gChunkStreamBoundaryMask.load(), 4096u * 1024 - 1);
}

TEST_F(ChunkSettingsTest, MaskFollowsTheLastConstruction) {
    PatternedInputStream source("");
    ChunkStream stream(&source, 64);
    // Set by the constructor alone, as nothing has been read yet: 64 * 1024 - 1.
    EXPECT_EQ(gChunkStreamBoundaryMask.load(), 0xFFFFu);
    EXPECT_EQ(stream.getMaxChunkLength(), 262144);
}

TEST_F(ChunkSettingsTest, BoundariesAndIdsEqualAPlainLoopForAnyReadSizes) {
    std::mt19937 generator(11);
    std::vector<int> randomSizes;
    // Sizes from 1 to 300000, so some are larger than the longest chunk of 262144 bytes.
    for (int i = 0; i < 1000; ++i) randomSizes.push_back(1 + static_cast<int>(generator() % 300000));
    // Reads of a byte or a few cross a boundary at every position on a few
    // MiB already; the large reads get the whole 64 MiB and its thousand cuts.
    const struct {
        size_t size;
        std::vector<std::vector<int>> readSizes;
    } cases[] = {
        {8u << 20, {{1}, {7}}},
        {64u << 20, {{4096}, randomSizes}},
    };
    const std::string whole = randomBytes(64u << 20, 7);
    for (const auto& c : cases) {
        const std::string data = whole.substr(0, c.size);
        const std::vector<Cut> expected = referenceCuts(data, 64);
        // Asks for more than one cut per 128 KiB, which is 64 cuts for 8 MiB and 512 for 64 MiB.
        // With few cuts, equal results would prove little.
        ASSERT_GT(expected.size(), c.size / (1u << 17)) << "too few cuts to show anything";
        std::vector<std::string> expectedIds;
        std::vector<ChunkFingerprint> expectedFingerprints;
        ChunkFingerprinter fingerprinter;
        for (const Cut& cut : expected) {
            expectedIds.push_back(hmacOf(data.substr(cut.offset, cut.length)));
            expectedFingerprints.push_back(fingerprinter.of(data.data() + cut.offset, cut.length));
        }
        for (const auto& sizes : c.readSizes) {
            const Chunked result = chunk(data, 64, sizes);
            EXPECT_TRUE(result.cuts == expected) << "read size " << sizes[0];
            EXPECT_TRUE(result.ids == expectedIds) << "read size " << sizes[0];
            // Taken in pieces as the reads come, each equals the chunk's bytes taken whole.
            EXPECT_TRUE(result.fingerprints == expectedFingerprints) << "read size " << sizes[0];
        }
    }
}

TEST_F(ChunkSettingsTest, SmallMaskAndMinimumCutOftenAndStayEqual) {
    // P = 1: mask 0x3FF and a forced cut at 4096, so most cuts fall near the
    // minimum and the forced limit.
    const std::string data = randomBytes(4u << 20, 3);
    const std::vector<Cut> expected = referenceCuts(data, 1);
    EXPECT_TRUE(chunk(data, 1, {4096}).cuts == expected);
    EXPECT_TRUE(chunk(data, 1, {1, 50, 3000, 70000}).cuts == expected);
}

TEST_F(ChunkSettingsTest, IdsEqualOpensslDgst) {
    TempDir dir;
    const std::string data = randomBytes(300000, 5);
    const Chunked result = chunk(data, 64);
    // Sure to hold, since 300000 bytes exceed the longest chunk of 262144.
    ASSERT_GE(result.cuts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string file = dir / ("chunk" + std::to_string(i));
        writeFile(file, data.substr(result.cuts[i].offset, result.cuts[i].length));
        // Needs the openssl command on the machine; it hashes the chunk from a file, apart from
        // the library calls used elsewhere.
        const std::string out =
            fstest::run("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + hex(kKey) + " " + fstest::quote(file));
        EXPECT_NE(out.find("= " + hex(result.ids[i])), std::string::npos) << out;
    }
}

TEST_F(ChunkSettingsTest, ChunkingTwiceGivesTheSameChunks) {
    const std::string data = randomBytes(2u << 20, 9);
    const Chunked first = chunk(data, 16, {5000});
    const Chunked second = chunk(data, 16, {65536});
    EXPECT_TRUE(first.cuts == second.cuts);
    EXPECT_TRUE(first.ids == second.ids);
}

TEST_F(ChunkSettingsTest, OneLentBufferServesFileAfterFile) {
    // Small files after a large one, then a larger block size that needs a
    // larger buffer: nothing of an earlier file may reach a later one's cuts
    // or identifiers, whatever the buffer held.
    const struct {
        size_t size;
        int p;
        unsigned seed;
    } files[] = {
        {700000, 16, 21}, {1, 16, 22}, {1500, 16, 23}, {8192, 16, 24}, {0, 16, 25}, {300000, 64, 26}, {5000, 64, 27},
    };
    // Declared outside the loop, so it outlives each stream that borrows it and carries its old
    // contents from file to file. Going from p = 16 to p = 64 raises the longest chunk from 65536
    // to 262144 bytes.
    ChunkBuffer lent;
    for (const auto& f : files) {
        const std::string data = randomBytes(f.size, f.seed);
        PatternedInputStream source(data, {4096});
        ChunkStream stream(&source, f.p, lent);
        const Chunked result = chunkFrom(stream);
        EXPECT_TRUE(result.cuts == referenceCuts(data, f.p)) << f.size << " bytes";
        std::vector<std::string> ids;
        for (const Cut& cut : result.cuts) ids.push_back(hmacOf(data.substr(cut.offset, cut.length)));
        EXPECT_TRUE(result.ids == ids) << f.size << " bytes";
    }
}

TEST(ChunkMetaDataTest, FinishWithoutStartDoesNothingAndStartTwiceKeepsTheChunk) {
    ChunkMetaData meta;
    meta.finish();
    EXPECT_EQ(meta.getLength(), 0u);
    meta.start(kKey.data(), 32);
    meta.update("ab", 2);
    // A second start without a finish is ignored. If it began afresh, the length would be 1 and
    // the id that of "c" instead of "abc".
    meta.start(kKey.data(), 32);
    meta.update("c", 1);
    meta.finish();
    EXPECT_EQ(meta.getLength(), 3u);
    EXPECT_EQ(std::string(meta.getChunkId(), 20), hmacOf("abc"));
    EXPECT_EQ(meta.getChunkId()[20], '\0');
}

TEST(ChunkFingerprintTest, SameBytesAloneShareAFingerprint) {
    const std::string base = randomBytes(70000, 21);
    std::string flipped = base;
    flipped[35000] = static_cast<char>(flipped[35000] ^ 0x01);
    std::string lastFlipped = base;
    lastFlipped.back() = static_cast<char>(lastFlipped.back() ^ 0x80);
    const struct {
        const char* name;
        std::string other;
        bool same;
    } cases[] = {
        {"the same bytes", base, true},
        {"one bit flipped inside", flipped, false},
        {"the last bit flipped", lastFlipped, false},
        {"a zero byte appended", base + std::string(1, '\0'), false},
        {"the last byte dropped", base.substr(0, base.size() - 1), false},
        {"the same bytes shifted", base.substr(1) + base.substr(0, 1), false},
    };
    // One object computes every fingerprint, so the first case also shows that earlier calls leave
    // nothing behind.
    ChunkFingerprinter fingerprinter;
    const ChunkFingerprint reference = fingerprinter.of(base.data(), base.size());
    for (const auto& c : cases)
        EXPECT_EQ(fingerprinter.of(c.other.data(), c.other.size()) == reference, c.same) << c.name;
    // Nothing and one zero byte are different messages too.
    const char zero = 0;
    EXPECT_NE(fingerprinter.of(&zero, 0), fingerprinter.of(&zero, 1));
}
