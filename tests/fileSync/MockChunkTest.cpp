/*
 * Checks the synthetic files and chunks that stand in for real data: a stream of zeros of a set
 * size, a chunker that cuts at a fixed length, and made-up chunk ids that count up. The ids are
 * text, two hexadecimal numbers with a slash between them, padded with zero bytes to the 20 bytes
 * of an id. isDummyChunkId must tell such ids from real ones, since both have the same size.
 */
#include "fileSync/DummyChunk.h"
#include "fileSync/DummyChunkMeta.h"
#include "fileSync/DummyChunkStream.h"
#include "fileSync/DummyFileStream.h"

#include "tests/fileSync/StreamTestSupport.h"

#include <gtest/gtest.h>

using namespace filesynctest;

TEST(DummyFileStreamTest, ZerosInPiecesOfTheBlockSize) {
    DummyFileStream small(3, 1);
    // Filled with x so that the zeros found later must have come from the stream.
    std::vector<char> buffer(10000, 'x');
    EXPECT_EQ(small.read(buffer.data(), 10000), 3072);
    EXPECT_EQ(std::string(buffer.data(), 3072), std::string(3072, '\0'));
    EXPECT_EQ(small.read(buffer.data(), 10000), 0);
    EXPECT_TRUE(small.eof());

    DummyFileStream large(10, 1);
    // One read gives at most 4096 bytes however much is asked for, so a caller has to loop. A
    // smaller request, as the next one for 100, is met exactly.
    EXPECT_EQ(large.read(buffer.data(), 10000), 4096);
    EXPECT_EQ(large.read(buffer.data(), 100), 100);
    EXPECT_FALSE(large.eof());
}

TEST(DummyChunkStreamTest, FixedSizeChunksButTheLast) {
    PatternedInputStream source(randomBytes(10000, 1), {3000});
    DummyChunkStream stream(&source, 4);
    ChunkMetaData meta;
    const std::string key(32, 'k');
    std::vector<uint32_t> lengths;
    while (stream.getNextChunkMetaData(key.data(), 32, &meta)) lengths.push_back(meta.getLength());
    // 10000 bytes are two full chunks of 4096 and a rest of 1808; the rest still comes out as a
    // chunk.
    EXPECT_EQ(lengths, (std::vector<uint32_t>{4096, 4096, 1808}));
}

// 31 and 26 are 1f and 1a in hexadecimal. The second number goes up by one with each round of
// start, update and finish, and the null data shows that just the length counts.
TEST(DummyChunkMetaTest, SyntheticIdsCountUp) {
    DummyChunkMeta meta(31, 26);
    for (const char* expected : {"1f/1a", "1f/1b", "1f/1c"}) {
        meta.start(nullptr, 0);
        meta.update(nullptr, 4096);
        meta.finish();
        const std::string id(meta.getChunkId(), 20);
        EXPECT_EQ(id, std::string(expected) + std::string(20 - strlen(expected), '\0'));
        EXPECT_EQ(meta.getLength(), 4096u);
        EXPECT_TRUE(DummyChunk::isDummyChunkId(meta.getChunkId()));
    }
}

// The first number takes eight digits and the slash makes nine characters, which leaves no room
// for the second number. The id must still end in a zero byte and be known as synthetic.
TEST(DummyChunkMetaTest, LongNumbersStayInNineCharacters) {
    DummyChunkMeta meta(0x7fffffff, 0x123456789LL);
    meta.finish();
    EXPECT_EQ(std::string(meta.getChunkId()), "7fffffff/");
    EXPECT_TRUE(DummyChunk::isDummyChunkId(meta.getChunkId()));
}

TEST(DummyChunkTest, RealIdentifiersAreNotTakenForSyntheticOnes) {
    std::string real(20, '\0');
    // A single nonzero byte among zeros, at position 15, is enough for an id that must not pass as
    // synthetic.
    real[15] = 1;
    EXPECT_FALSE(DummyChunk::isDummyChunkId(real.data()));
    const std::string zeros(100, '\0');
    const std::string id = std::string("1/2") + std::string(17, '\0');
    DummyChunk chunk(zeros.data(), 100, id.data());
    EXPECT_EQ(std::string(chunk.getChunkId(), 20), id);
    EXPECT_EQ(chunk.getChunkLength(), 100);
    EXPECT_TRUE(DummyChunk::isZeroData(zeros.data(), 100));
    // Empty data does not count as zero data, though it holds no other byte.
    EXPECT_FALSE(DummyChunk::isZeroData(zeros.data(), 0));
    EXPECT_FALSE(DummyChunk::isZeroData("a", 1));
}
