/*
 * Checks how a CloudFolder takes its settings from init() and drops them in term(), and how
 * FileSyncStatistics counts chunks. One folder object is initialised several times within a test,
 * because a later init() must replace what an earlier one left: keys, encryption state and
 * compression factory. The statistics tests feed sizes in and read them back as getters, as an
 * out-parameter snapshot and as the trace line on stderr.
 */
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSyncStatistics.h"

#include "tests/common/StderrCapture.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CloudFolderTest, EncryptNeedsTheFlagAndAKey) {
    const std::string key(32, '\x33');
    CloudFolder folder;
    folder.init(42, true, false, key.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    EXPECT_EQ(folder.getAesEncryptKey(), nullptr);
    EXPECT_EQ(folder.getAesDecryptKey(), nullptr);
    EXPECT_EQ(std::string(folder.getKey(), 32), key);

    // The same key as before now yields AES keys, so the flag alone made the difference above.
    folder.init(42, true, true, key.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    ASSERT_NE(folder.getAesEncryptKey(), nullptr);
    EXPECT_EQ(std::memcmp(folder.getAesDecryptKey()->bytes, key.data(), 32), 0);

    // The flag is still set here, but a null key turns encryption off and the key from the
    // previous init() must not linger.
    folder.init(42, true, true, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    EXPECT_FALSE(folder.shouldEncrypt());
    EXPECT_EQ(folder.getAesEncryptKey(), nullptr);
    EXPECT_EQ(std::string(folder.getKey(), 32), std::string(32, '\0'));
}

TEST(CloudFolderTest, SizesOutsideTheirRangeTakeTheDefaults) {
    // The map size is judged against the block size in force: 100 is kept beside a block of 64,
    // yet beside 128 it gives way to 640000. In the -5 row the block first becomes 64, so 100 is
    // kept there too.
    struct Case {
        int blockKb, mapKb, expectedBlockKb, expectedMapKb;
    } cases[] = {{64, 640000, 64, 640000}, {0, 640000, 64, 640000}, {-5, 100, 64, 100},
                 {128, 100, 128, 640000}, {4096, 8192, 4096, 8192}};
    for (const Case& c : cases) {
        CloudFolder folder;
        folder.init(1, false, false, nullptr, MockFilesOff, FolderChunking{false, c.blockKb, c.mapKb}, 0, "");
        EXPECT_EQ(folder.getAverageBlockSizeKb(), c.expectedBlockKb) << c.blockKb;
        EXPECT_EQ(folder.getAverageMapFileSizeKb(), c.expectedMapKb) << c.mapKb;
    }
}

TEST(CloudFolderTest, InitReplacesTheFactoryAndTermDropsIt) {
    CloudFolder folder;
    folder.init(1, true, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "");
    EXPECT_TRUE(folder.isInitialized());
    EXPECT_EQ(folder.getCompressionFactory()->getMethod(), 0);
    folder.init(1, true, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 1, "");
    EXPECT_EQ(folder.getCompressionFactory()->getMethod(), 1);
    EXPECT_NE(folder.getCompressionFactory()->newCompressedOutputStream(), nullptr);
    // An unknown method still leaves a factory in place, but both of its creators return null, so
    // callers have to test the stream they get.
    folder.init(1, true, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 5, "");
    EXPECT_EQ(folder.getCompressionFactory()->newCompressedOutputStream(), nullptr);
    EXPECT_EQ(folder.getCompressionFactory()->getNewCompressedInputStream(), nullptr);
    folder.term();
    EXPECT_FALSE(folder.isInitialized());
    EXPECT_EQ(folder.getCompressionFactory(), nullptr);
}

TEST(FileSyncStatisticsTest, CountsAndTheTraceLine) {
    FileSyncStatistics statistics;
    // Setting the total counts as one chunk, so 5000 + 100 + 100 gives 5200 bytes in 3 chunks.
    statistics.setTotalChunksSize(5000);
    statistics.incrementTotalChunksSize(100);
    statistics.incrementTotalChunksSize(100);
    EXPECT_EQ(statistics.getTotalChunksSize(), 5200);
    EXPECT_EQ(statistics.getTotalChunkCounter(), 3);

    FileSyncStatistics transfer;
    transfer.setTotalChunksSize(40);
    // Empty chunks add no bytes but are still counted: one from the set call and three from here
    // make the 4 in "1/4 blocks".
    transfer.incrementTotalChunksSize(0);
    transfer.incrementTotalChunksSize(0);
    transfer.incrementTotalChunksSize(0);
    transfer.incrementTotalReqChunksSize(10);
    long long total, requested, chunks, requestedChunks;
    transfer.getStatistics(total, requested, chunks, requestedChunks);
    EXPECT_EQ(total, 40);
    EXPECT_EQ(requested, 10);
    EXPECT_EQ(chunks, 4);
    EXPECT_EQ(requestedChunks, 1);
    StderrCapture capture;
    transfer.printStatistics();
    EXPECT_NE(capture.text().find("Transfer info - 10/40 bytes, 1/4 blocks"), std::string::npos);

    transfer.setErrMsg("it failed");
    EXPECT_EQ(transfer.getErrMsg(), "it failed");
}
