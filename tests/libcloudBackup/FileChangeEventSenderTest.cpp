// The local clients' file-change notice: one "fileChangeEvent" per burst,
// sent at the first quiet tick or once the burst is older than the limit,
// naming the burst's first file, and a pending burst sent when the sender
// goes.
#include "libcloudBackup/syncTransfer/FileChangeEventSender.h"

#include "db/DB.h"
#include "tests/libagent/TaskSchemaSupport.h"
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
