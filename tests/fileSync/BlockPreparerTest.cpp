/*
 * Checks BlockPreparer, which turns submitted chunks into payloads and hands them back oldest
 * first. The helper block() builds a chunk with its keyed hash, fingerprint and iv; a test submits
 * it, takes it back, and compares the result with its input or with what BlockPayloadWriter makes
 * from the same bytes. The later tests follow a changed chunk, an exception, clear() and the count
 * of bytes in hand. Blocks point at the folder, and the preparer at the factory, so each test
 * declares both before the preparer and they outlive it.
 */
#include "fileSync/BlockPreparer.h"

#include "common/Exception.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/SSLEncryptHandler.h"
#include "tests/fileSync/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

using namespace filesynctest;

namespace {

// A new handler for each call, so the preparer and the comparison writer can share one factory
// without sharing a handler's cipher state.
struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

const std::string kKey = randomBytes(32, 7);
// 1 GiB, far above the largest total submitted under it (ten chunks of 200000 bytes), so the limit
// plays no part in those tests.
constexpr size_t kNoLimit = size_t{1} << 30;

// A chunk of data handed in with the fingerprint of its bytes, or with
// another one (the bytes changed since chunking).
std::unique_ptr<PreparedBlock> block(const CloudFolder& folder, const std::string& data, bool sameBytes = true) {
    auto b = std::make_unique<PreparedBlock>();
    b->folder = &folder;
    b->data.assign(data.begin(), data.end());
    // The key has to be the one the tests give to folder.init, or the id would not belong to the
    // folder.
    HmacSha1::digest(kKey.data(), 32, data.data(), data.size(), reinterpret_cast<unsigned char*>(b->expectedId));
    ChunkFingerprinter fingerprinter;
    b->expectedFingerprint = fingerprinter.of(data.data(), data.size());
    // Flipping one bit is sure to make the fingerprint differ. The id stays the true hash of the
    // data, so only the fingerprint can give the change away.
    if (!sameBytes) b->expectedFingerprint[0] ^= 1;
    const std::string iv = randomBytes(16, static_cast<unsigned>(data.size()));
    std::copy(iv.begin(), iv.end(), b->iv);
    return b;
}

// Compressed, encrypted, both, and neither: the workers' payloads are the
// bytes the sender's own writer makes, in the order the chunks came.
class BlockPreparerTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(BlockPreparerTest, PayloadsComeBackInOrderAsTheSendersOwnWriterMakesThem) {
    const auto [compress, encrypt] = GetParam();
    CloudFolder folder;
    folder.init(1, compress, encrypt, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    SSLFactory factory;
    BlockPreparer preparer(&factory, 3, kNoLimit);
    BlockPayloadWriter here(&factory);
    std::vector<std::string> inputs;
    // Odd chunks are random and hardly compress, even ones repeat one letter and shrink well:
    // chunk 1 is 1997 random bytes, chunk 2 is 3422 times 'c'. The uneven work lets a later chunk
    // be ready before an earlier one, which is what puts the order to the test.
    for (unsigned i = 0; i < 24; ++i)
        inputs.push_back(i % 2 ? randomBytes(1000 + 997 * i, i) : std::string(3000 + 211 * i, static_cast<char>('a' + i)));
    size_t taken = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        preparer.submit(block(folder, inputs[i]));
        // Take some while others are still being made.
        if (i % 3 != 2) continue;
        // Finished chunks count as pending until they are taken. After chunk 2 three are pending
        // and one is taken; after chunk 5 there are five and three are taken, so two stay behind
        // each time for the next round.
        while (preparer.pending() > 2) {
            std::unique_ptr<PreparedBlock> got = preparer.takeOldest();
            ASSERT_TRUE(got);
            EXPECT_EQ(std::string(got->data.begin(), got->data.end()), inputs[taken]);
            EXPECT_TRUE(got->idMatches);
            EXPECT_FALSE(got->failure);
            BlockPayload expected;
            // Made from the returned block's own data and iv, since an encrypted payload depends
            // on the iv as well as on the bytes.
            here.write(folder, got->data.data(), static_cast<int>(got->data.size()), got->iv, expected);
            EXPECT_EQ(got->payload.bytes, expected.bytes) << "chunk " << taken;
            EXPECT_EQ(std::string(got->payload.digest, got->payload.digest + 16),
                      std::string(expected.digest, expected.digest + 16));
            ++taken;
        }
    }
    // Drains the two chunks left by the loop above; takeOldest answers null once nothing is
    // pending.
    while (std::unique_ptr<PreparedBlock> got = preparer.takeOldest()) {
        EXPECT_EQ(std::string(got->data.begin(), got->data.end()), inputs[taken++]);
        EXPECT_TRUE(got->idMatches);
    }
    EXPECT_EQ(taken, inputs.size());
}

INSTANTIATE_TEST_SUITE_P(Forms, BlockPreparerTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Both chunks carry a correct id, and the second has a false fingerprint. It still comes back in
// its turn, with idMatches false and an empty payload, so the taker must look at idMatches before
// using the payload.
TEST(BlockPreparerChecks, BytesThatNoLongerGiveTheIdGetNoPayload) {
    CloudFolder folder;
    folder.init(1, true, false, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    SSLFactory factory;
    BlockPreparer preparer(&factory, 2, kNoLimit);
    preparer.submit(block(folder, randomBytes(5000, 1)));
    preparer.submit(block(folder, randomBytes(5000, 2), false));
    std::unique_ptr<PreparedBlock> first = preparer.takeOldest();
    std::unique_ptr<PreparedBlock> second = preparer.takeOldest();
    EXPECT_TRUE(first->idMatches);
    EXPECT_FALSE(first->payload.bytes.empty());
    EXPECT_FALSE(second->idMatches);
    EXPECT_TRUE(second->payload.bytes.empty());
    EXPECT_EQ(preparer.takeOldest(), nullptr);

    // Read back short: not looked at.
    std::unique_ptr<PreparedBlock> unread = block(folder, "");
    // The id and fingerprint do fit the empty data here, so idMatches can stay false only because
    // of readFailed. prepareHere fills in the block it is given, with no submit or take.
    unread->readFailed = true;
    preparer.prepareHere(*unread);
    EXPECT_FALSE(unread->chunk);
    EXPECT_FALSE(unread->idMatches);
}

// A refusal while the payload is made reaches the sender with its code.
TEST(BlockPreparerChecks, ARefusalIsKeptForTheSender) {
    struct RefusingHandler : EncryptHandler {
        void initialize(const char*, const AesKey*, const char*) override { throw MsgException(1007, "no room"); }
        void encrypt(int, const char*, char*, int) override {}
    };
    struct RefusingFactory : EncryptHandlerFactory {
        std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<RefusingHandler>(); }
    };
    CloudFolder folder;
    // Encryption must be on, or the refusing handler would have no part in the payload.
    folder.init(1, false, true, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    RefusingFactory factory;
    BlockPreparer preparer(&factory, 2, kNoLimit);
    preparer.submit(block(folder, randomBytes(3000, 3)));
    std::unique_ptr<PreparedBlock> got = preparer.takeOldest();
    // An assertion that ends the test, because rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(got->failure);
    try {
        std::rethrow_exception(got->failure);
    } catch (const MsgException& e) {
        EXPECT_EQ(e.getCode(), 1007);
    }
}

TEST(BlockPreparerChecks, ClearDropsWhatIsPending) {
    CloudFolder folder;
    folder.init(1, true, true, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    SSLFactory factory;
    BlockPreparer preparer(&factory, 2, kNoLimit);
    // Ten large chunks, compressed and encrypted, make it likely that some are still being worked
    // on when clear() is called.
    for (unsigned i = 0; i < 10; ++i) preparer.submit(block(folder, randomBytes(200000, i)));
    preparer.clear();
    EXPECT_EQ(preparer.pending(), 0u);
    EXPECT_EQ(preparer.takeOldest(), nullptr);
    // And it takes new work after.
    preparer.submit(block(folder, randomBytes(100, 11)));
    EXPECT_TRUE(preparer.takeOldest()->idMatches);
}

// Zero and negative settings mean the full budget. A setting of 64 gives 65536 bytes, and 1048576
// KB, which is 1 GiB, is cut down to the budget. The last case sits right on the cap and holds
// because the budget is a whole number of KB.
TEST(BlockPreparerMemory, TheLimitIsTheSettingCappedByTheBudget) {
    const struct {
        int settingKb;
        size_t limit;
    } cases[] = {
        {0, BlockPreparer::kMemoryBudget},
        {-5, BlockPreparer::kMemoryBudget},
        {64, 64 * 1024},
        {1048576, BlockPreparer::kMemoryBudget},
        {static_cast<int>(BlockPreparer::kMemoryBudget / 1024), BlockPreparer::kMemoryBudget},
    };
    for (const auto& c : cases) EXPECT_EQ(BlockPreparer::memoryLimitFor(c.settingKb), c.limit) << c.settingKb;
}

// Chunks handed in as the sender does, while there is room, taken and given
// back one at a time: what is in hand never passes the limit, and a chunk
// larger than the limit still goes, alone.
TEST(BlockPreparerMemory, WhatIsInHandNeverPassesTheLimit) {
    CloudFolder folder;
    folder.init(1, true, true, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    SSLFactory factory;
    const size_t limit = 40 * 1024;
    BlockPreparer preparer(&factory, 3, limit);
    std::vector<std::string> inputs;
    for (unsigned i = 0; i < 30; ++i) inputs.push_back(randomBytes(1000 + (i * 2741) % 15000, 100 + i));
    // Data as long as the whole limit, placed among chunks of 1000 to 15999 bytes, so that it
    // comes up while others are in hand.
    inputs.insert(inputs.begin() + 12, randomBytes(limit, 99));
    size_t next = 0, taken = 0;
    // Fills up while there is room, then frees one chunk and tries again. The large chunk waits
    // until nothing else is in hand; if hasRoomFor refused it even then, takeOldest would answer
    // null and the assertion below would end the test.
    while (taken < inputs.size()) {
        while (next < inputs.size() && preparer.hasRoomFor(inputs[next].size())) {
            preparer.submit(block(folder, inputs[next++]));
            EXPECT_TRUE(preparer.bytesInHand() <= limit || preparer.pending() == 1) << "after chunk " << next;
        }
        std::unique_ptr<PreparedBlock> got = preparer.takeOldest();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->data.begin(), got->data.end()), inputs[taken++]);
        EXPECT_TRUE(got->idMatches);
        // Taking a chunk does not end its charge, giving it back does. Without this the room would
        // run out and the loop could not finish.
        preparer.giveBack(std::move(got));
    }
    EXPECT_EQ(preparer.bytesInHand(), 0u);
    // The peak comes from the large chunk while it was alone; the others together stayed within
    // the limit.
    EXPECT_EQ(preparer.peakBytesInHand(), BlockPreparer::chargeOf(limit));
}

TEST(BlockPreparerMemory, ClearEndsEveryCharge) {
    CloudFolder folder;
    folder.init(1, true, false, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    SSLFactory factory;
    BlockPreparer preparer(&factory, 2, 100 * 1024);
    preparer.submit(block(folder, randomBytes(20000, 1)));
    preparer.submit(block(folder, randomBytes(20000, 2)));
    // One taken and dropped without being given back, as on a failed send.
    preparer.takeOldest();
    // Both charges still stand, though one block was taken and destroyed. The raw lengths, 20000 +
    // 20000 + 60000, would fit in 102400, so the refusal below shows that a charge is more than
    // the chunk's length.
    EXPECT_EQ(preparer.bytesInHand(), 2 * BlockPreparer::chargeOf(20000));
    EXPECT_FALSE(preparer.hasRoomFor(60000));
    preparer.clear();
    EXPECT_EQ(preparer.bytesInHand(), 0u);
    EXPECT_TRUE(preparer.hasRoomFor(60000));
}

}  // namespace
