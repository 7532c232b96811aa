/*
 * Checks the containers that describe a file as chunks, from the keyed id of one chunk to the map
 * file made from a list of them. ChunkList and MapFile are tried with made-up ids, and hashes are
 * compared with what OpenSSL computes under the same key. RemoteDataStatus lets one thread wait
 * for data that another delivers or cancels, and StreamingChunkList holds one such status in each
 * chunk and finds chunks by file offset.
 */
#include "fileSync/Chunk.h"
#include "fileSync/ChunkList.h"
#include "fileSync/ChunkQueue.h"
#include "fileSync/MapFile.h"
#include "fileSync/RemoteDataStatus.h"
#include "fileSync/StreamingChunkList.h"

#include "common/StringUtils.h"
#include "tests/common/StderrCapture.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <thread>

namespace {

const std::string kKey(32, '\x11');

// 20 bytes is the length of a SHA-1 digest. Different fill characters give different ids with no
// hashing.
std::string idOf(char fill) { return std::string(20, fill); }

std::string emptyHmacHex() {
    unsigned char out[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), kKey.data(), 32, nullptr, 0, out, &n);
    return StringUtils::buffer2StrHex(out, n);
}

}  // namespace

TEST(ChunkTest, IdentifierIsTheKeyedHashOfTheBytes) {
    const std::string data = "chunk bytes";
    Chunk chunk(data.data(), static_cast<int>(data.size()), kKey.data(), 32);
    unsigned char expected[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), kKey.data(), 32, reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected, &n);
    EXPECT_EQ(std::string(chunk.getChunkId(), 20), std::string(reinterpret_cast<char*>(expected), 20));
    // The same pointer, not equal bytes: the chunk refers to the caller's buffer, which must
    // outlive it.
    EXPECT_EQ(chunk.getChunkData(), data.data());
    EXPECT_EQ(chunk.getChunkLength(), 11);
    EXPECT_EQ(Chunk().getChunkId()[0], '\0');
}

TEST(ChunkListTest, RepeatedChunkPointsAtItsFirstOccurrence) {
    ChunkList list;
    list.addChunk(ChunkData(idOf('a').data(), 100, 0));
    // Same id at offset 100. It counts as a second position, but both positions lead to the one
    // entry, so looking up index 1 reports offset 0.
    list.addChunk(ChunkData(idOf('a').data(), 100, 100));
    EXPECT_EQ(list.getCount(), 2);
    EXPECT_EQ(list.getDistinctCount(), 1);
    EXPECT_EQ(list.findChunkByIndex(0), list.findChunkByIndex(1));
    EXPECT_EQ(list.findChunkByIndex(1)->getOffset(), 0);
    EXPECT_EQ(list.findChunkByKey(idOf('a').data()), list.findChunkByIndex(0));
}

TEST(ChunkListTest, LookUpsOutsideTheListAnswerNull) {
    ChunkList list;
    EXPECT_EQ(list.findChunkByKey(idOf('a').data()), nullptr);
    list.addChunk(ChunkData(idOf('a').data(), 1, 0));
    // With one chunk only index 0 is valid, so this tries the nearest index on either side.
    EXPECT_EQ(list.findChunkByIndex(-1), nullptr);
    EXPECT_EQ(list.findChunkByIndex(1), nullptr);
    EXPECT_EQ(list.findChunkByKey(idOf('b').data()), nullptr);
    list.clearChunkList();
    EXPECT_EQ(list.getCount(), 0);
    EXPECT_EQ(list.findChunkByIndex(0), nullptr);
}

TEST(MapFileTest, RecordIsIdentifierAndTwentyFourBitLength) {
    ChunkList list;
    list.addChunk(ChunkData(idOf('I').data(), 1000, 0));
    // 1000 is 0x0003E8, written high byte first as 00 03 E8. The explicit length 3 is needed
    // because the literal starts with a zero byte, at which a plain string constructor would stop.
    EXPECT_EQ(MapFile::records(list), idOf('I') + std::string("\x00\x03\xE8", 3));

    list.addChunk(ChunkData(idOf('J').data(), 0xABCDEF, 1000));
    // The repeated chunk still gets a record of its own, equal to the first. The records follow
    // the positions in the file, not the distinct chunks, hence three records of 20 + 3 bytes.
    list.addChunk(ChunkData(idOf('I').data(), 1000, 0xABCDEF + 1000));
    const std::string records = MapFile::records(list);
    ASSERT_EQ(records.size(), 3u * 23);
    EXPECT_EQ(records.substr(23, 23), idOf('J') + std::string("\xAB\xCD\xEF", 3));
    EXPECT_EQ(records.substr(46, 23), records.substr(0, 23));
}

TEST(MapFileTest, NameIsTheKeyedHashOfTheIdentifiers) {
    ChunkList empty;
    EXPECT_EQ(MapFile::name(kKey.data(), 32, empty), emptyHmacHex());

    ChunkList list;
    list.addChunk(ChunkData(idOf('a').data(), 5, 0));
    list.addChunk(ChunkData(idOf('b').data(), 5, 5));
    unsigned char out[20];
    unsigned int n = 0;
    // Only the ids are hashed, joined in list order; the lengths do not enter the name.
    const std::string ids = idOf('a') + idOf('b');
    HMAC(EVP_sha1(), kKey.data(), 32, reinterpret_cast<const unsigned char*>(ids.data()), ids.size(), out, &n);
    char text[41];
    // Each call writes two digits and a terminator, which the next call overwrites. The last one
    // fills text[38] to text[40], the end of the 41 bytes.
    for (int i = 0; i < 20; ++i) snprintf(text + 2 * i, 3, "%02x", out[i]);
    EXPECT_EQ(MapFile::name(kKey.data(), 32, list), std::string(text));
}

TEST(ChunkQueueTest, FirstInFirstOutWithoutOwning) {
    ChunkQueue queue;
    // Both live on the stack, so a queue that deleted what it holds would break here.
    ChunkData a(idOf('a').data(), 1, 0), b(idOf('b').data(), 1, 1);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.popFirst(), nullptr);
    queue.addChunk(&a);
    queue.addChunk(&b);
    EXPECT_EQ(queue.popFirst(), &a);
    EXPECT_EQ(queue.popFirst(), &b);
    EXPECT_TRUE(queue.isEmpty());
}

TEST(RemoteDataStatusTest, WaitingBeforeRequestingFailsAndLogs) {
    StderrCapture capture;
    RemoteDataStatus status;
    EXPECT_FALSE(status.waitForData());
    EXPECT_NE(capture.text().find("RemoteDataStatus: Tried to wait on data before requesting it"), std::string::npos);
}

TEST(RemoteDataStatusTest, StateChanges) {
    RemoteDataStatus status;
    EXPECT_TRUE(status.setDataRequested());
    // The second request is refused, so of several callers just the first learns that it has to
    // fetch the data.
    EXPECT_FALSE(status.setDataRequested());
    status.setDataAvailable();
    // Cancelling after the data has arrived changes nothing, and the wait below still succeeds.
    status.cancelIfNotAvailable();
    EXPECT_EQ(status.getDataAvailability(), DataAvailable);
    EXPECT_TRUE(status.waitForData());

    RemoteDataStatus cancelled;
    cancelled.setDataRequested();
    cancelled.cancelIfNotAvailable();
    // A cancelled wait returns false instead of blocking for data that will not come.
    EXPECT_FALSE(cancelled.waitForData());
}

TEST(RemoteDataStatusTest, WaiterWakesWhenTheDataArrives) {
    RemoteDataStatus status;
    // Has to come before the thread starts, since waiting without a request fails at once.
    status.setDataRequested();
    bool result = false;
    // The thread may begin its wait before or after the data is set, and the answer must be true
    // either way. The join makes it safe to read the plain bool.
    std::thread waiter([&] { result = status.waitForData(); });
    status.setDataAvailable();
    waiter.join();
    EXPECT_TRUE(result);
}

TEST(StreamingChunkListTest, CoveredEndAndLookUpByOffset) {
    StreamingChunkList list;
    EXPECT_TRUE(list.isOffsetInList(0));
    list.addChunk(std::make_unique<StreamChunkData>(idOf('a').data(), 100, 0));
    list.addChunk(std::make_unique<StreamChunkData>(idOf('b').data(), 100, 100));
    list.addChunk(std::make_unique<StreamChunkData>(idOf('c').data(), 50, 300));
    EXPECT_EQ(list.getSize(), 3);
    // True is the answer at the covered end, not inside a chunk. The last chunk ends at 300 + 50 =
    // 350, so 349 gives false and 350 true; an empty list ends at 0, hence the true above.
    EXPECT_FALSE(list.isOffsetInList(349));
    EXPECT_TRUE(list.isOffsetInList(350));

    struct Case {
        long long offset;
        int hint;
        int expectedPosition;  // -1: null
    } cases[] = {{0, 0, 0}, {99, 0, 0}, {100, 0, 1}, {199, 2, 1}, {0, 2, 0}, {320, 0, 2}, {349, 9, 2}, {350, 0, -1}};
    for (const Case& c : cases) {
        // A copy, because getChunk takes the hint by reference and sets it to the position found.
        // The hint is just a starting point: for offset 199 a hint of 2 is too far and the answer
        // is 1, and for 349 a hint of 9, past the three chunks, still leads to 2.
        int hint = c.hint;
        StreamChunkData* found = list.getChunk(c.offset, hint);
        if (c.expectedPosition < 0) {
            EXPECT_EQ(found, nullptr) << c.offset;
        } else {
            EXPECT_EQ(found, list.getChunkByPos(c.expectedPosition)) << c.offset;
            EXPECT_EQ(hint, c.expectedPosition) << c.offset;
        }
    }
}

TEST(StreamingChunkListTest, OffsetInAGapAnswersNullAndLogs) {
    StreamingChunkList list;
    list.addChunk(std::make_unique<StreamChunkData>(idOf('a').data(), 100, 0));
    list.addChunk(std::make_unique<StreamChunkData>(idOf('b').data(), 100, 200));
    StderrCapture capture;
    int hint = 0;
    // Offset 150 lies before the covered end of 300 but between the chunks 0-99 and 200-299.
    EXPECT_EQ(list.getChunk(150, hint), nullptr);
    EXPECT_NE(capture.text().find("Error in chunk list when streaming"), std::string::npos);
}

TEST(StreamingChunkListTest, ClearingCancelsWaitersAndKeepsPositions) {
    StreamingChunkList list;
    list.addChunk(std::make_unique<StreamChunkData>(idOf('a').data(), 100, 0));
    // Refers into a chunk that the list owns, so it must not be used once clearChunkList has run.
    RemoteDataStatus& status = list.getChunkByPos(0)->getStatus();
    status.setDataRequested();
    list.cancelChunkRequests();
    EXPECT_EQ(status.getDataAvailability(), DataCancelled);
    list.clearChunkList();
    // Clearing frees the chunk but keeps its position and the covered end of 100, so position 0
    // answers null and offset 99 is still before the end.
    EXPECT_EQ(list.getSize(), 1);
    EXPECT_EQ(list.getChunkByPos(0), nullptr);
    EXPECT_FALSE(list.isOffsetInList(99));
}
