// The local clients' file-change notice: one "fileChangeEvent" per burst,
// sent at the first quiet tick or once the burst is older than the limit,
// naming the burst's first file, and a pending burst sent when the sender
// goes.
#include "libcloudBackup/syncTransfer/FileChangeEventSender.h"

#include "db/DB.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ServerEventRecorder.h"

#include <gtest/gtest.h>

namespace {

class FileChangeEventSenderTest : public ::testing::Test {
protected:
    tasktest::TempDatabase database;
};

TEST_F(FileChangeEventSenderTest, ABurstIsSentAtTheFirstQuietTick) {
    ServerEventRecorder recorder({"fileChangeEvent"});
    FileChangeEventSender sender(database.db);
    sender.updateEvent("/sync/Docs", "a.txt", 2);
    sender.updateEvent("/sync/Docs", "b.txt", 1);
    sender.IdleHandler();
    sender.updateEvent("/sync/Other", "c.txt", 0);
    sender.updateEvent("/sync/Other", "d.txt", 2);
    sender.updateEvent("/sync/Other", "e.txt", 7);
    sender.IdleHandler();
    EXPECT_TRUE(recorder.events().empty());
    sender.IdleHandler();
    ASSERT_EQ(recorder.events().size(), 1u);
    const DataSet event = recorder.events()[0].second;
    EXPECT_EQ(event.get("added").intValue(), 2);
    EXPECT_EQ(event.get("updated").intValue(), 1);
    EXPECT_EQ(event.get("deleted").intValue(), 1);
    EXPECT_STREQ(event.get("filePath").value(), "/sync/Docs");
    EXPECT_STREQ(event.get("fileName").value(), "a.txt");
    EXPECT_GE(event.get("secondsElapsed").intValue(), 0);
    sender.IdleHandler();
    sender.IdleHandler();
    EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(FileChangeEventSenderTest, AnOldBurstIsSentWhileChangesGoOn) {
    ServerEventRecorder recorder({"fileChangeEvent"});
    FileChangeEventSender sender(database.db);
    sender.apply(database.db, nullptr, FileChangeEventSender::TIMEOUT_PATH, DataSet(0));
    sender.updateEvent("/sync", "a", 2);
    sender.IdleHandler();
    sender.updateEvent("/sync", "b", 2);
    sender.IdleHandler();
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].second.get("added").intValue(), 2);
}

// A burst that keeps growing goes out once it is as old as the limit, counted
// on uptime: setting the wall clock back does not hold it.
TEST_F(FileChangeEventSenderTest, AGrowingBurstGoesOutAtTheLimitWhateverTheWallClockDoes) {
    struct Case {
        const char* name;
        long wallJump;
        long uptimeSeconds;
        bool sent;
    };
    for (const Case& c : {Case{"just short of the limit", 0, 599, false}, Case{"at the limit", 0, 600, true},
                          Case{"wall set back an hour", -3600, 600, true}, Case{"wall set on a day", 86400, 10, false}}) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ServerEventRecorder recorder({"fileChangeEvent"});
        FileChangeEventSender sender(database.db);
        sender.updateEvent("/sync", "a", 2);
        sender.IdleHandler();
        clock.jumpWall(c.wallJump);
        clock.advance(c.uptimeSeconds);
        sender.updateEvent("/sync", "b", 2);
        sender.IdleHandler();
        ASSERT_EQ(recorder.events().size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(recorder.events()[0].second.get("secondsElapsed").intValue(), c.uptimeSeconds);
        }
    }
}

TEST_F(FileChangeEventSenderTest, APendingBurstGoesOutWithTheSender) {
    ServerEventRecorder recorder({"fileChangeEvent"});
    {
        FileChangeEventSender sender(database.db);
        sender.updateEvent("/sync", "gone.txt", 0);
    }
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].second.get("deleted").intValue(), 1);
}

}  // namespace
