// The progress record of a run: which status a later call may replace,
// counters that stop with the run, and the per-file event-log records the
// file-log level lets through.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include <functional>

#include "fileSync/FileSyncStatistics.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"

using namespace syncmoduletest;

namespace {

// Every test gets its own data record, and a callback made here works on that same record, so a
// test can read progress both through the callback's getters and straight from the record's
// fields. The tests set a file-log level where they need one, drive the callback as a run would,
// and then look at the record or at the rows in the event log.
class SyncTaskProgCallbackTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        startDatabase();
    }
    std::unique_ptr<SyncTaskProgCallback> callback(bool cloudSync = false) {
        // The callback receives the address of data, not a copy. A callback must therefore not
        // outlive the fixture, which holds because each test keeps it in a local variable.
        return std::make_unique<SyncTaskProgCallback>(nullptr, database.db, &data, nullptr, nullptr, cloudSync);
    }
    void setLevel(const char* level) {
        // A failing ASSERT_TRUE leaves only this helper. The test that called it carries on,
        // already marked as failed, with whatever level was set before.
        ASSERT_TRUE(database.db->setWithTransaction(SyncTaskProgCallback::kFilesLogLevelPath, DataSet(level)));
    }
    void set(SyncTaskProgCallback& cb, eRSSyncStatus status, bool force, const char* error = "why") {
        // CountersStopWithTheRunAndAnswerItsStatus expects this 3 back from getRC() after its
        // cancel.
        int rc = 3;
        cb.setSyncStatus(status, "text", error, rc, 15, force);
    }
    // The result messages of the failed-transfer records (code 20044).
    std::vector<std::string> failedMessages() {
        // The log is drained before the query, and ORDER BY id keeps the order of writing, because
        // the caller compares the messages by position.
        drainLog();
        std::vector<std::string> out;
        for (const std::string& details : eventLog->rows("SELECT details FROM logs WHERE code = 20044 ORDER BY id")) {
            // The message is what stands between the two markers. "resultMsg:" has 10 characters,
            // so with the marker at 5 and "disk full" behind it, the end marker is found at 24 and
            // the length is 24 - 5 - 10 = 9. A record without the first marker still adds an empty
            // string, so later messages keep their positions.
            const size_t at = details.find("resultMsg:");
            const size_t end = details.find(" totalBlocks:");
            out.push_back(at == std::string::npos ? "" : details.substr(at + 10, end - at - 10));
        }
        return out;
    }

    SyncTaskData data;
};

TEST_F(SyncTaskProgCallbackTest, AFinalStatusWinsUnlessForced) {
    // OK and FAILED give way to a later status, while CANCELLED, PAUSED and TIMED_OUT stay unless
    // the call is forced. With force even an OK replaces a cancel.
    const struct {
        eRSSyncStatus before;
        eRSSyncStatus next;
        bool force;
        eRSSyncStatus expected;
    } cases[] = {
        {RS_SYNC_OK, RS_SYNC_FAILED, false, RS_SYNC_FAILED},
        {RS_SYNC_OK, RS_SYNC_PAUSED, false, RS_SYNC_PAUSED},
        {RS_SYNC_FAILED, RS_SYNC_CANCELLED, false, RS_SYNC_CANCELLED},
        {RS_SYNC_FAILED, RS_SYNC_TIMED_OUT, false, RS_SYNC_TIMED_OUT},
        {RS_SYNC_CANCELLED, RS_SYNC_FAILED, false, RS_SYNC_CANCELLED},
        {RS_SYNC_PAUSED, RS_SYNC_CANCELLED, false, RS_SYNC_PAUSED},
        {RS_SYNC_TIMED_OUT, RS_SYNC_OK, false, RS_SYNC_TIMED_OUT},
        {RS_SYNC_CANCELLED, RS_SYNC_FAILED, true, RS_SYNC_FAILED},
        {RS_SYNC_CANCELLED, RS_SYNC_OK, true, RS_SYNC_OK},
    };
    for (const auto& c : cases) {
        // All rows share one record, so it is reset and given a new callback. Otherwise the final
        // status of the previous row would still be in it. The first status is then forced, which
        // makes the row's starting point certain.
        data.initialize();
        auto cb = callback();
        set(*cb, c.before, true, "first");
        set(*cb, c.next, c.force, "second");
        EXPECT_EQ(c.expected, cb->getSyncStatus()) << c.before << " then " << c.next << " force " << c.force;
        // A refused call must leave the message alone as well as the status. CANCELLED then FAILED
        // without force keeps "first", while OK then FAILED takes "second".
        EXPECT_EQ(c.expected == c.before && c.before != c.next ? "first" : "second", cb->getMsg())
            << c.before << " then " << c.next;
    }
}

TEST_F(SyncTaskProgCallbackTest, CountersStopWithTheRunAndAnswerItsStatus) {
    auto cb = callback();
    EXPECT_EQ(0, cb->updateTotal("Analyzing local files", 3, 300, 6));
    EXPECT_EQ(0, cb->updateChanged("Backing up files", 2, 200, 8));
    EXPECT_EQ(0, cb->updateTransferred("Sync in progress", 1, 100, 120));
    // Erasing lowers only mTransferredSize, here 100 - 40 = 60. The actual size stays at 120, as
    // the checks below show.
    EXPECT_EQ(0, cb->eraseTransferred(40));
    // No call here passes 17. The 6 and 8 came from the earlier updates, and updateTransferred
    // takes no such number, so the callback supplies this one itself.
    EXPECT_EQ(17, data.mInternalStatus);
    EXPECT_EQ("Sync in progress", data.getProgString());
    set(*cb, RS_SYNC_CANCELLED, false);
    // Once the run is cancelled, the updates return its status instead of 0. The new arguments
    // differ from the first ones, so an update that still got through would show in the fields
    // checked below.
    EXPECT_EQ(RS_SYNC_CANCELLED, cb->updateTotal("x", 5, 500, 6));
    EXPECT_EQ(RS_SYNC_CANCELLED, cb->updateChanged("x", 5, 500, 8));
    EXPECT_EQ(RS_SYNC_CANCELLED, cb->updateTransferred("x", 5, 500, 500));
    EXPECT_EQ(RS_SYNC_CANCELLED, cb->eraseTransferred(60));
    // This call's result is not looked at. Only mAnalyzedFiles, still 0 below, shows that the 9
    // was ignored.
    cb->updateAnalyzed(9);
    EXPECT_EQ(3, data.mTotalFiles);
    EXPECT_EQ(300, data.mTotalSize);
    EXPECT_EQ(2, data.mChangedFiles);
    EXPECT_EQ(1, data.mTransferredFiles);
    // Still 60 from before the cancel. Had the second erase of 60 alone been applied, this would
    // be 0.
    EXPECT_EQ(60, data.mTransferredSize);
    EXPECT_EQ(120, data.mActualTransferredSize);
    EXPECT_EQ(0, data.mAnalyzedFiles);
    EXPECT_EQ(3, cb->getRC());
}

TEST_F(SyncTaskProgCallbackTest, DeletionProgressWaitsForFinalTotals) {
    auto cb = callback();
    // Until setUpdatedTotal() is called, a deletion update changes neither the count nor the
    // progress text. The same call is repeated after it, so the difference comes from that step
    // alone.
    cb->updateDeleted("Cleaning deleted files : ", 13, 4);
    EXPECT_EQ(0, data.mDeletedFiles);
    EXPECT_EQ("Preparing", data.getProgString());
    cb->setUpdatedTotal();
    cb->updateDeleted("Cleaning deleted files : ", 13, 4);
    EXPECT_EQ(4, data.mDeletedFiles);
    EXPECT_EQ(13, data.mInternalStatus);
}

TEST_F(SyncTaskProgCallbackTest, CloudSyncModeCountsNoTransfers) {
    auto cb = callback(true);
    // In this mode both transfer calls leave the sizes, the file count and the progress text as
    // they were. The 100 and the 10 differ, so a missing check in either call would leave a
    // non-zero size.
    cb->updateTransferred("Sync in progress", 1, 100, 100);
    cb->eraseTransferred(10);
    EXPECT_EQ(0, data.mTransferredFiles);
    EXPECT_EQ(0, data.mTransferredSize);
    EXPECT_EQ(0, data.mActualTransferredSize);
    EXPECT_EQ("Preparing", data.getProgString());
}

TEST_F(SyncTaskProgCallbackTest, TheFileLogLevelChoosesTheRecords) {
    // Each level sees the same three calls: one good file, one deletion and one failure. "all"
    // gives two 20027 records, because the deletion is logged under the same code as the good
    // file, and one 20044 record.
    const struct {
        const char* level;
        long long transferred;  // 20027
        long long failed;       // 20044
    } cases[] = {{"all", 2, 1}, {"failures", 0, 1}, {"none", 0, 0}};
    for (const auto& c : cases) {
        setLevel(c.level);
        // The log lasts longer than one round. Without this delete, the "failures" round would
        // still count the two 20027 records of the "all" round.
        eventLog->exec("DELETE FROM logs");
        auto cb = callback();
        long long size = 10;
        cb->fileEnded("snap", "a.txt", "/docs", tDateTime(clock.wall()), RS_SYNC_OK, "", FileSyncStatistics(), true);
        cb->fileDeleted("snap", "b.txt", "/docs", size);
        cb->fileEnded("snap", "c.txt", "/docs", tDateTime(clock.wall()), RS_SYNC_FAILED, "disk", FileSyncStatistics(), false);
        EXPECT_EQ(c.transferred, logged(20027)) << c.level;
        EXPECT_EQ(c.failed, logged(20044)) << c.level;
    }
}

TEST_F(SyncTaskProgCallbackTest, FailedFileTextsFollowTheStatus) {
    setLevel("failures");
    auto cb = callback();
    // Only RS_SYNC_FAILED uses the message passed in, with "Unknown error" in place of an empty
    // one. The other statuses have a fixed text, so "disk full" with PAUSED becomes "Paused" and
    // "late" becomes "Timed out".
    const struct {
        eRSSyncStatus status;
        const char* message;
    } cases[] = {{RS_SYNC_FAILED, ""}, {RS_SYNC_FAILED, "disk full"}, {RS_SYNC_PAUSED, "disk full"},
                 {RS_SYNC_CANCELLED, ""}, {RS_SYNC_TIMED_OUT, "late"}};
    for (const auto& c : cases)
        cb->fileEnded("snap", "f", "/p", tDateTime(clock.wall()), c.status, c.message, FileSyncStatistics(), false);
    EXPECT_EQ((std::vector<std::string>{"Unknown error", "disk full", "Paused", "Canceled", "Timed out"}),
              failedMessages());
}

// The records name a file's status and direction by the numbers the callers
// pass: an upload is a non-zero direction, a new file 2, a deletion 0.
TEST_F(SyncTaskProgCallbackTest, TransferRecordsNameTheFilesStatusAndDirection) {
    // Successful transfers and deletions are recorded only at this level, and most rows below need
    // them.
    setLevel("all");
    auto cb = callback(true);
    const tDateTime start(clock.wall());
    const FileSyncStatistics none;
    long long size = 7;
    const struct {
        const char* file;
        // The lambdas capture the locals by reference and run later in the loop, so cb, start,
        // none and size must stay alive until it ends.
        std::function<void()> call;
        const char* expected;
    } cases[] = {
        {"up-new.txt",
         [&] {
             cb->fileSyncEnded({1, ""}, "up-new.txt", "", start, RS_SYNC_OK, "", none, true, 1);
         },
         "backupFileStatus:new direction:upload"},
        {"down-mod.txt",
         [&] {
             cb->fileSyncEnded({1, ""}, "down-mod.txt", "", start, RS_SYNC_OK, "", none, false, 0);
         },
         "backupFileStatus:modified direction:download"},
        {"up-fail.txt",
         [&] {
             // A failed fileSyncEnded is still described as modified, whereas a failed fileEnded
             // further down reads "failed", even though that call passes true as its last
             // argument.
             cb->fileSyncEnded({1, ""}, "up-fail.txt", "", start, RS_SYNC_FAILED, "x", none, false, 1);
         },
         "backupFileStatus:modified direction:upload"},
        {"gone.txt", [&] { cb->fileSyncDeleted(1, "gone.txt", "", 0, "", 0, ""); },
         "backupFileStatus:deleted direction:download"},
        {"bad.txt", [&] { cb->fileEnded("snap", "bad.txt", "/p", start, RS_SYNC_FAILED, "x", none, true); },
         "backupFileStatus:failed"},
        {"old.txt", [&] { cb->fileDeleted("snap", "old.txt", "/p", size); }, "backupFileStatus:deleted"},
    };
    for (const auto& c : cases) {
        c.call();
        drainLog();
        // The log is not emptied between rows, so the file name picks out the record. The two
        // patterns accept the name before a space or at the end of the text, which keeps a longer
        // name with the same beginning from matching.
        const auto rows = eventLog->rows(std::string("SELECT details FROM logs WHERE details LIKE '%filename:") +
                                         c.file + " %' OR details LIKE '%filename:" + c.file + "'");
        // This has to be an ASSERT, since rows[0] is read on the next line and must exist.
        ASSERT_EQ(1u, rows.size()) << c.file;
        EXPECT_NE(std::string::npos, rows[0].find(c.expected)) << rows[0];
    }
}

}  // namespace
