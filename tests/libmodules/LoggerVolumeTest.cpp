/*
 * Moves the event log between its memory database and a file on a volume, and checks what happens
 * to entries, host records and the database id on the way. A test starts the logger, then the
 * configuration, and changes the volume by committing a setting. The switch itself happens later
 * on the main loop, so the tests pump until the volume name or a row shows the result, and settle
 * before they read the database file over a separate connection. Damaged files, unusable folders
 * and missing volumes go through the same steps.
 */
#include "common/tBaseTimeDate.h"
#include "libmodules/LoggerAsyncInquirer.h"
#include "tests/support/LoggerDBTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using logtest::exists;
using logtest::fileRows;
using logtest::LoggerDBFixture;

// Adds one plain folder, created in the fixture's temporary directory, that plays the volume. It
// exists before a test body runs, but stays empty until a logger or the test writes to it.
class LoggerVolumeTest : public LoggerDBFixture {
protected:
    void SetUp() override {
        LoggerDBFixture::SetUp();
        volume = mTemp / "vol";
        ASSERT_EQ(0, mkdir(volume.c_str(), 0755));
    }

    std::string file() const { return volume + "/.zovra/logs.db"; }
    // Gives -1 while no id has been published, a value no stored id takes, so comparing it inside
    // pump simply keeps waiting.
    int publishedId() {
        return db->get("/status/logging/dbId", nullptr, false, false).intValue(-1);
    }
    // The name alone is not enough: queries need the inquirer, which may still be missing when the
    // name has already changed.
    bool waitForVolume(const std::string& name) {
        return pump([&] { return logger->getVolumeName() == name && logger->getInquirer(); });
    }
    // Names the main schema explicitly, because the log on a volume is attached beside it under
    // another name and has tables of the same names. An SQL error gives -1 and so cannot pass for
    // an empty table.
    long long memoryCount(const std::string& table) {
        sqlite3_stmt* statement = nullptr;
        long long n = -1;
        const std::string sql = "SELECT COUNT(*) FROM main." + table;
        if (sqlite3_prepare_v2(logger->getConnection(), sql.c_str(), -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int64(statement, 0);
        // Finalizing a null statement does nothing, so this also covers a failed prepare.
        sqlite3_finalize(statement);
        return n;
    }
    // Selects the volume folder without any volume setting. Call it before startConfig, which
    // triggers the switch; the logger then reports kPersistentTarget as its volume name.
    void forceStorage() {
        fs.forced = true;
        fs.persistentFolder = volume;
    }

    std::string volume;
};

TEST_F(LoggerVolumeTest, ForcedStartupMovesEveryColumnAndKeepsTheIdAcrossRestarts) {
    forceStorage();
    startLogger();
    logger->Log(30004, "u", "details:own");
    // An entry received from another host, under another source type.
    logger->getAsyncLogger()->AddLog(30004, "peer", "details:received",
                                     static_cast<long long>(time(nullptr)), "hostA", 3);
    // A -1 leaves the stored value as it is: the first call sets the database id to 5, the second
    // the log id to 9, and together they make the single row hostA|5|9.
    logger->UpdateAgentDbId("hostA", 5, -1);
    logger->UpdateAgentDbId("hostA", -1, 9);
    // Both entries and the host record must be in memory before the configuration starts, or they
    // would be written straight to the file and nothing would be moved.
    ASSERT_TRUE(pump([&] { return countWhere("code = 30004") == 2; }));
    ASSERT_TRUE(pump([&] { return memoryCount("agents") == 1; }));

    startConfig();
    ASSERT_TRUE(waitForVolume(Logger::kPersistentTarget));
    settle();

    ASSERT_TRUE(exists(file()));
    // The logger's own entry has an empty source and the type agent; source type 3 of the received
    // one reads as remote. Rows of the user settle are left out, since they come from waiting and
    // not from the test.
    EXPECT_EQ(
        (std::vector<std::string>{"u|details:own||agent", "peer|details:received|hostA|remote"}),
        fileRows(file(),
                 "SELECT username,details,source,source_type FROM logs WHERE "
                 "code = 30004 AND username != 'settle' ORDER BY id"));
    EXPECT_EQ((std::vector<std::string>{"hostA|5|9"}),
              fileRows(file(), "SELECT hostname,dbid,logid FROM agents"));
    // The rows are moved, not copied: the memory tables end up empty.
    EXPECT_EQ(0, memoryCount("logs"));
    EXPECT_EQ(0, memoryCount("agents"));

    // The id is written by a request the switch posts to the main loop.
    std::vector<std::string> fileId;
    ASSERT_TRUE(pump([&] {
        fileId = fileRows(file(), "SELECT id FROM logid");
        return fileId.size() == 1u;
    }));
    ASSERT_TRUE(pump([&] { return publishedId() == std::stoi(fileId[0]); }));
    // A later settings change does not publish again.
    ASSERT_TRUE(commitSetting("LogKeepPeriod", DataSet(3)));
    EXPECT_EQ(std::stoi(fileId[0]), publishedId());

    // After the restart the id has to come from the file instead of being drawn again, so both the
    // published id and the logid row must equal the value read before.
    restart();
    ASSERT_TRUE(waitForVolume(Logger::kPersistentTarget));
    ASSERT_TRUE(pump([&] { return publishedId() == std::stoi(fileId[0]); }));
    EXPECT_EQ(fileId, fileRows(file(), "SELECT id FROM logid"));
}

TEST_F(LoggerVolumeTest, GarbageFileIsSetAsideInTheWorkFolder) {
    forceStorage();
    // The logger would create this folder itself; here it must exist earlier so that the garbage
    // is already in place at startup.
    ASSERT_EQ(0, mkdir((volume + "/.zovra").c_str(), 0771));
    {
        std::ofstream garbage(file(), std::ios::binary);
        garbage << std::string(8192, 'z');
    }
    startLogger();
    startConfig();
    ASSERT_TRUE(waitForVolume(Logger::kPersistentTarget));
    settle();
    // The damaged file keeps its bytes under the new name, next to a fresh database that holds one
    // entry about the event.
    EXPECT_EQ(std::string(8192, 'z'), logtest::readAll(file() + ".corrupt"));
    EXPECT_EQ(1u, fileRows(file(), "SELECT id FROM logs WHERE code = 20069").size());
    EXPECT_EQ((std::vector<std::string>{"ok"}), fileRows(file(), "PRAGMA integrity_check"));
}

TEST_F(LoggerVolumeTest, DamagedFileMetByAQueryIsReplacedByAFreshOne) {
    forceStorage();
    startLogger();
    startConfig();
    ASSERT_TRUE(waitForVolume(Logger::kPersistentTarget));
    logger->Log(30004, "u", "details:old-entry");
    settle();
    // Without a journal on disk the damage below would not cover the case of old pages waiting to
    // be replayed.
    ASSERT_TRUE(exists(file() + "-wal"));
    // A bystander (an administrator's sqlite3, say) keeps the file open, so
    // closing the log's connections leaves its -wal and -shm behind.
    sqlite3* bystander = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_open_v2(file().c_str(), &bystander, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_busy_timeout(bystander, 10000);
    // Opening a database does not read it yet. This query makes the connection actually join the
    // WAL and hold the journal files.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(bystander, "SELECT COUNT(*) FROM logs;", nullptr, nullptr, nullptr));

    // The flag ios::in keeps ofstream from truncating, so the first 4096 bytes are overwritten in
    // place and the connections already open see the damage in the same files.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::ofstream garbage(file() + suffix, std::ios::binary | std::ios::in);
        garbage << std::string(4096, 'z');
    }
    LogQueryParams params;
    params.maxAgeInDays = 10;
    EXPECT_THROW(logger->Query(params), Exception);
    // The read connection reported it; the main loop recovers.
    ASSERT_TRUE(pump([&] { return exists(volume + "/logs.db.corrupt"); }));
    settle();

    EXPECT_EQ(Logger::kPersistentTarget, logger->getVolumeName());
    EXPECT_TRUE(exists(volume + "/logs.db.corrupt"));
    // Another reader kept the journals alive: they went aside with the file
    // instead of being replayed into the fresh one.
    EXPECT_TRUE(exists(volume + "/logs.db.corrupt-wal"));
    EXPECT_TRUE(exists(volume + "/logs.db.corrupt-shm"));
    EXPECT_EQ((std::vector<std::string>{"ok"}), fileRows(file(), "PRAGMA integrity_check"));
    EXPECT_EQ(1u, fileRows(file(), "SELECT id FROM logs WHERE code = 20069").size());
    // The old entry went away with the damaged file; nothing is salvaged into the new one.
    EXPECT_TRUE(
        fileRows(file(), "SELECT id FROM logs WHERE details = 'details:old-entry'").empty());
    // The same query that threw before now gets an answer with at least one entry.
    EXPECT_FALSE(logger->Query(params).get("logs").listLenEquals(0));
    sqlite3_close(bystander);
}

TEST_F(LoggerVolumeTest, VolumeToVolumeDetachesAndEveryAttachTakesAnIndex) {
    const std::string a = mTemp / "a";
    const std::string b = mTemp / "b";
    ASSERT_EQ(0, mkdir(a.c_str(), 0755));
    ASSERT_EQ(0, mkdir(b.c_str(), 0755));
    // A volume whose folder is a file: its log cannot be created.
    mTemp.writeFile("c", "not a folder");
    fs.volumes = {{"A", a}, {"B", b}, {"C", mTemp / "c"}};
    startLogger();
    startConfig();
    settle();
    EXPECT_EQ("", logger->getVolumeName());

    // The counter is shared by the loggers of the whole process, so names are checked relative to
    // its present value and not from zero.
    const unsigned base = Logger::db_index;
    ASSERT_TRUE(commitSetting("volume", DataSet("A")));
    ASSERT_TRUE(waitForVolume("A"));
    EXPECT_EQ("db_" + std::to_string(base), logger->getAttachedName());
    logger->Log(30004, "u", "details:in-a");
    settle();

    ASSERT_TRUE(commitSetting("volume", DataSet("B")));
    ASSERT_TRUE(waitForVolume("B"));
    EXPECT_EQ("db_" + std::to_string(base + 1), logger->getAttachedName());
    logger->Log(30004, "u", "details:in-b");
    settle();
    // A switch from one volume to another carries no entries over: each file holds just what was
    // logged while it was attached.
    EXPECT_EQ(1u,
              fileRows(a + "/.zovra/logs.db", "SELECT id FROM logs WHERE details = 'details:in-a'")
                  .size());
    EXPECT_TRUE(
        fileRows(a + "/.zovra/logs.db", "SELECT id FROM logs WHERE details = 'details:in-b'")
            .empty());
    EXPECT_TRUE(
        fileRows(b + "/.zovra/logs.db", "SELECT id FROM logs WHERE details = 'details:in-a'")
            .empty());
    EXPECT_EQ(1u,
              fileRows(b + "/.zovra/logs.db", "SELECT id FROM logs WHERE details = 'details:in-b'")
                  .size());

    ASSERT_TRUE(commitSetting("volume", DataSet("C")));
    // The name stays B when the attach fails, so the counter is the only sign that C was tried. A
    // took base, B base + 1 and the failed C base + 2, which leaves the counter at base + 3 for
    // the next attach.
    ASSERT_TRUE(pump([&] { return Logger::db_index == base + 3; }));
    settle();
    EXPECT_EQ("B", logger->getVolumeName());

    ASSERT_TRUE(commitSetting("volume", DataSet("A")));
    ASSERT_TRUE(waitForVolume("A"));
    EXPECT_EQ("db_" + std::to_string(base + 3), logger->getAttachedName());
}

TEST_F(LoggerVolumeTest, MissingVolumeIsReportedOnceWhileInMemory) {
    const std::string a = mTemp / "a";
    ASSERT_EQ(0, mkdir(a.c_str(), 0755));
    fs.volumes = {{"A", a}};
    startLogger();
    startConfig();
    settle();
    auto notReady = [&] { return countWhere("code = 20046"); };

    ASSERT_TRUE(commitSetting("volume", DataSet("Gone")));
    ASSERT_TRUE(pump([&] { return notReady() == 1; }));
    // The log is already in memory for want of a volume, so a second missing name adds no entry
    // and the first one remains the only report.
    ASSERT_TRUE(commitSetting("volume", DataSet("AlsoGone")));
    settle();
    EXPECT_EQ(1, notReady());
    EXPECT_EQ((std::vector<std::string>{"configuredVolume:Gone"}),
              rowsWhere("details", "code = 20046"));

    ASSERT_TRUE(commitSetting("volume", DataSet("A")));
    ASSERT_TRUE(waitForVolume("A"));
    // Leaving a volume for a missing one is reported again.
    ASSERT_TRUE(commitSetting("volume", DataSet("Gone")));
    ASSERT_TRUE(waitForVolume(""));
    // The first report moved to the file of A with the rest of the memory log. Back in memory, the
    // count is therefore one for the new report, and the file still holds one for the old.
    ASSERT_TRUE(pump([&] { return notReady() == 1; }));
    EXPECT_EQ(1u, fileRows(a + "/.zovra/logs.db", "SELECT id FROM logs WHERE code = 20046").size());
}

TEST_F(LoggerVolumeTest, DatabaseIdIsDrawnOncePerDatabase) {
    forceStorage();
    startLogger();
    const unsigned short memoryId = logger->GetLogDBID("");
    EXPECT_EQ(memoryId, logger->GetLogDBID(""));
    startConfig();
    ASSERT_TRUE(waitForVolume(Logger::kPersistentTarget));
    // The attached name selects the file's own id; an empty name, as above, selects the memory
    // database. The two are not compared, since each is drawn separately.
    const unsigned short fileId = logger->GetLogDBID(logger->getAttachedName());
    EXPECT_EQ(fileId, logger->GetLogDBID(logger->getAttachedName()));
    EXPECT_EQ(std::to_string(fileId), fileRows(file(), "SELECT id FROM logid")[0]);
}

}  // namespace
