// Staging of the portal's changes before they are applied.
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace synccachetest;

// Adds the staging object to the reader fixture, whose SetUp must run first because staging is
// built on the fixture's writer.
class SyncCacheStagingTest : public SyncCacheReaderTest {
protected:
    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        staging = SyncCacheDownloadFiles::createSyncCacheDownloadFiles(&info, false, writer.get());
    }
    // staging was given the writer as a raw pointer, so it is dropped while the writer still
    // exists.
    void TearDown() override { staging.reset(); }
    // The GUID device gets the prefix "g", so a mix-up of GUID and GVSN would show: change("a", 1)
    // has GUID ga:1 and GVSN a:1.
    static CloudFile change(const std::string& device, long long version, const std::string& name = "f",
                            bool deleted = false) {
        CloudFile file;
        file.mGuid.device = "g" + device;
        file.mGuid.version = version;
        file.mGvsn.device = device;
        file.mGvsn.version = version;
        file.mPath = "docs";
        file.mName = name;
        file.mAttributes = kFileAttr;
        file.mDeleted = deleted;
        file.mModifiedDate = 1234;
        return file;
    }
    // "device:version" of each staged row, in the order they come back.
    std::vector<std::string> staged(int limit = 100) {
        // The iterator keeps other threads from staging while it lives. Being local, it ends that
        // on return.
        auto rows = staging->getPortalChangedFiles(3, limit);
        std::vector<std::string> out;
        while (rows->nextImpl()) {
            const FileGuid& gvsn = rows->getCloudFile()->mGvsn;
            out.push_back(gvsn.device + ":" + std::to_string(gvsn.version));
        }
        return out;
    }

    std::unique_ptr<SyncCacheDownloadFiles> staging;
};

// Rows are staged as b:5, a:9, a:3. The limit of 2 applies after sorting, so the first batch is
// a:3 and a:9, not the two rows staged first.
TEST_F(SyncCacheStagingTest, BatchesComeBackByDeviceThenVersion) {
    staging->addChangedFile(change("b", 5), 1);
    staging->addChangedFile(change("a", 9), 1);
    staging->addChangedFile(change("a", 3), 2);
    EXPECT_EQ((std::vector<std::string>{"a:3", "a:9"}), staged(2));
    EXPECT_EQ((std::vector<std::string>{"a:3", "a:9", "b:5"}), staged());
}

TEST_F(SyncCacheStagingTest, ARecordComesBackAsStaged) {
    staging->addChangedFile(change("a", 1, "gone", true), 1);
    staging->addChangedFile(change("a", 2, "kept"), 1);
    auto rows = staging->getPortalChangedFiles(1, 10);
    ASSERT_TRUE(rows->nextImpl());
    const CloudFile& gone = *rows->getCloudFile();
    EXPECT_TRUE(gone.mDeleted);
    EXPECT_EQ("ga", gone.mGuid.device);
    EXPECT_EQ(1, gone.mGuid.version);
    EXPECT_EQ("docs", gone.mPath);
    EXPECT_EQ("gone", gone.mName);
    EXPECT_EQ(kFileAttr, gone.mAttributes);
    // change() does not set mSize, so this value is filled in on the way through the table.
    EXPECT_EQ(10, gone.mSize);
    EXPECT_EQ(1234, gone.mModifiedDate);
    ASSERT_TRUE(rows->nextImpl());
    EXPECT_FALSE(rows->getCloudFile()->mDeleted);
    EXPECT_FALSE(rows->nextImpl());
}

TEST_F(SyncCacheStagingTest, RemovesExactlyOneStampWhateverItsDeviceText) {
    // The names differ by a quote, by case, or by text that would widen a condition if pasted into
    // SQL. Five devices with three rows each make 15; removing o'x:1 takes both of its rows and
    // leaves 13. O'X stays, so the comparison respects case.
    const std::string devices[] = {"o'x", "o", "x", "o'x' or '1'='1", "O'X"};
    for (const std::string& device : devices) {
        staging->addChangedFile(change(device, 1), 1);
        staging->addChangedFile(change(device, 1), 2);
        staging->addChangedFile(change(device, 2), 1);
    }
    staging->deleteFromPortalChangedFiles(FileGuid("o'x", 1));
    staging->deleteFromPortalChangedFiles(FileGuid("nothing", 1));
    EXPECT_EQ((std::vector<std::string>{"O'X:1", "O'X:1", "O'X:2", "o:1", "o:1", "o:2", "o'x:2",
                                        "o'x' or '1'='1:1", "o'x' or '1'='1:1", "o'x' or '1'='1:2", "x:1", "x:1",
                                        "x:2"}),
              staged());
}

TEST_F(SyncCacheStagingTest, OpeningAgainAndClearingEmptyTheTable) {
    staging->addChangedFile(change("a", 1), 1);
    staging->addChangedFile(change("a", 1), 1);
    EXPECT_EQ(2u, staged().size()) << "no key: staged twice";
    staging->clearPortalChangedFilesTable();
    EXPECT_TRUE(staged().empty());
    staging->addChangedFile(change("a", 1), 1);
    // Creating the table when it already exists empties it as well, so rows staged earlier do not
    // survive.
    staging->createPortalChangedFilesTable();
    EXPECT_TRUE(staged().empty());
}

// The holder only reads: a write of its own would take the writer lock
// after the staging lock, against the order of every other thread.
TEST_F(SyncCacheStagingTest, TheIteratorHoldsOffOtherThreadsStagingUntilItGoes) {
    staging->addChangedFile(change("a", 1), 1);
    auto rows = staging->getPortalChangedFiles(1, 10);
    ASSERT_TRUE(rows->nextImpl());
    auto added = std::async(std::launch::async, [&] { staging->addChangedFile(change("b", 1), 1); });
    // Still waiting after 100 ms shows that the other thread is blocked by the iterator, not
    // merely slow to report.
    EXPECT_EQ(std::future_status::timeout, added.wait_for(std::chrono::milliseconds(100)));
    EXPECT_FALSE(rows->nextImpl()) << "the row staged meanwhile is not among the rows read";
    // Must come before get(): the other thread waits for the iterator to go, so waiting for that
    // thread first would block both for good.
    rows.reset();
    added.get();
    EXPECT_EQ((std::vector<std::string>{"a:1", "b:1"}), staged());
}

}  // namespace
