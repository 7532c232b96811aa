/*
 * Drives a download queue cursor over a sync cache table and checks which row it hands out next.
 * The fixture queues five rows, and the tests take rows by name until the cursor has none, mixing
 * in notices that a download ended or a row was removed. The cursor keeps its position and its
 * in-flight set between calls, so the order of takes and notices decides what comes next. Deleting
 * a row from the table and telling the cursor of it are separate steps.
 */
#include "libcloudBackup/syncTransfer/DownloadQueueCursor.h"

#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using synccachetest::SyncCacheReaderTest;

class DownloadQueueCursorTest : public SyncCacheReaderTest {
protected:
    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        for (long long id = 1; id <= 5; ++id) queue(id * 10, "f", id, "", 0, "file" + std::to_string(id));
    }
    // The name of the next row handed out, or "" when none is.
    std::string take() {
        CloudFile local;
        std::unique_ptr<DownloadQueueFile> row = cursor.takeNext(*reader, local);
        return row ? row->mName : std::string();
    }
    // An empty name ends the loop, so queued rows need a non-empty one. The rows taken stay in
    // flight afterwards.
    std::vector<std::string> takeAll() {
        std::vector<std::string> names;
        for (std::string name = take(); !name.empty(); name = take()) names.push_back(name);
        return names;
    }
    void removeRow(long long version) {
        exec("DELETE FROM downloadQueue WHERE guid_version=" + std::to_string(version) + ";");
    }

    DownloadQueueCursor cursor;
};

TEST_F(DownloadQueueCursorTest, EveryRowIsHandedOutOnceInQueueOrder) {
    EXPECT_EQ((std::vector<std::string>{"file1", "file2", "file3", "file4", "file5"}), takeAll());
    EXPECT_EQ(5u, cursor.inFlight());
    // Rows still queued while their downloads run are not handed out again.
    EXPECT_EQ("", take());
    queue(60, "f", 6, "", 0, "file6");
    EXPECT_EQ((std::vector<std::string>{"file6"}), takeAll());
}

TEST_F(DownloadQueueCursorTest, ARowLeftQueuedByAnEndedDownloadComesBackFirst) {
    EXPECT_EQ("file1", take());
    EXPECT_EQ("file2", take());
    EXPECT_EQ("file3", take());
    // file2 failed: its row stays; file1 finished: its row left the queue.
    cursor.ended(FileGuid("f", 2));
    removeRow(1);
    cursor.removed(FileGuid("f", 1));
    // Three were taken, one ended and one was removed, which leaves file3.
    EXPECT_EQ(1u, cursor.inFlight());
    EXPECT_EQ((std::vector<std::string>{"file2", "file4", "file5"}), takeAll());
}

TEST_F(DownloadQueueCursorTest, SeveralRowsLeftQueuedComeBackInQueueOrder) {
    EXPECT_EQ(5u, takeAll().size());
    cursor.ended(FileGuid("f", 4));
    cursor.ended(FileGuid("f", 1));
    cursor.ended(FileGuid("f", 3));
    EXPECT_EQ((std::vector<std::string>{"file1", "file3", "file4"}), takeAll());
}

TEST_F(DownloadQueueCursorTest, ARowBelowTheCursorThatCameBackUnannouncedIsNotLost) {
    EXPECT_EQ("file1", take());
    EXPECT_EQ("file2", take());
    // Its removal was told, then rolled back: the row is queued still.
    cursor.removed(FileGuid("f", 1));
    // file1 lies behind the cursor's position, so it turns up after the rows ahead ran out; file2
    // is still in flight and is passed over.
    EXPECT_EQ((std::vector<std::string>{"file3", "file4", "file5", "file1"}), takeAll());

    DownloadQueueCursor told;
    CloudFile local;
    ASSERT_NE(nullptr, told.takeNext(*reader, local));
    ASSERT_NE(nullptr, told.takeNext(*reader, local));
    told.removed(FileGuid("f", 1));
    // With a rescan file1 comes before file3 instead of last.
    told.rescan();
    EXPECT_EQ("file1", told.takeNext(*reader, local)->mName);
    EXPECT_EQ("file3", told.takeNext(*reader, local)->mName);
}

TEST_F(DownloadQueueCursorTest, EndingAFileNotInFlightChangesNothing) {
    EXPECT_EQ("file1", take());
    cursor.ended(FileGuid("other", 1));
    cursor.removed(FileGuid("other", 2));
    EXPECT_EQ(1u, cursor.inFlight());
    EXPECT_EQ((std::vector<std::string>{"file2", "file3", "file4", "file5"}), takeAll());
}

TEST_F(DownloadQueueCursorTest, ClearHandsOutTheWholeQueueAgain) {
    EXPECT_EQ(5u, takeAll().size());
    // The rows never left the table; forgetting what is in flight is what lets them out again.
    cursor.clear();
    EXPECT_EQ(0u, cursor.inFlight());
    EXPECT_EQ((std::vector<std::string>{"file1", "file2", "file3", "file4", "file5"}), takeAll());
}

}  // namespace
