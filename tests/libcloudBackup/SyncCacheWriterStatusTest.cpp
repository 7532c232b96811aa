// Identity and sync status updates: adopted GUIDs, renewed versions, stored
// identities, batched identity resets, statuses and the upload counter.
#include "fileSync/CloudFile.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncCacheWriterStatements.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace synccachetest;

constexpr auto kBound = std::chrono::seconds(120);

class SyncCacheWriterStatusTest : public SyncCacheWriterRowsTest {
protected:
    CloudFile portalVersion(long long guid, long long gvsn) {
        CloudFile file;
        file.mGuid.device = file.mGvsn.device = "portal";
        file.mGuid.version = guid;
        file.mGvsn.version = gvsn;
        return file;
    }
    // Rows directly in path "p" with an identity, plus one below it.
    void manyInPath(int count) {
        exec("BEGIN;");
        for (int i = 0; i < count; ++i) add(FileRow("p", "f" + std::to_string(i)).inode(100 + i, "fs"));
        add(FileRow("p/sub", "kept").inode(7, "fs"));
        exec("COMMIT;");
    }
    long long withIdentity(const std::string& where) {
        return number("SELECT count(*) FROM files WHERE (inode != 0 OR fs_id IS NOT NULL) AND " + where + ";");
    }
};

TEST_F(SyncCacheWriterStatusTest, AdoptingAPortalGuidDropsADeletedHolderOnly) {
    add(FileRow("", "a").guid(kDevice, 5).gvsn(kDevice, 5));
    add(FileRow("", "old").guid("portal", 9).gvsn("portal", 10).isDeleted());
    CloudFile adopted = portalVersion(9, 11);
    writer->updateFileGuid(1, &adopted, FileGuid(kDevice, 5));
    EXPECT_EQ((std::vector<std::string>{"a|portal|9|portal|11|1"}),
              rows("name, guid_device, guid_version, gvsn_device, gvsn_version, synced"));

    add(FileRow("", "b").guid(kDevice, 6).gvsn(kDevice, 6));
    const auto before = rows("*");
    try {
        writer->updateFileGuid(1, &adopted, FileGuid(kDevice, 6));
        FAIL() << "no exception";
    } catch (const SyncCacheException& e) {
        EXPECT_EQ(19, e.rc());
        EXPECT_EQ(0u, std::string(e.what()).find("UpdateFileGuid stmt error: execute failed (rc=19"));
    }
    EXPECT_EQ(before, rows("*"));
}

TEST_F(SyncCacheWriterStatusTest, RenewingAVersionTouchesOnlyOwnRows) {
    add(FileRow("", "own").guid("g", 1).gvsn(kDevice, 3));
    add(FileRow("", "peer").guid("g", 2).gvsn("peer", 4));
    const long long first = writer->updateFileGvsnVersion(1, FileGuid("g", 1));
    const long long second = writer->updateFileGvsnVersion(1, FileGuid("g", 2));
    EXPECT_EQ(first + 1, second);
    EXPECT_EQ((std::vector<std::string>{std::to_string(first), "4"}), rows("gvsn_version"));
    CloudFile file = portalVersion(2, 8);
    file.mGuid.device = "g";
    writer->updateFileGvsn(1, &file);
    EXPECT_EQ((std::vector<std::string>{"own|0", "peer|1"}), rows("name, synced"));
    EXPECT_EQ("g:2 portal:8", versions("", "peer"));
}

TEST_F(SyncCacheWriterStatusTest, StatusChangesMoveTheUploadCounter) {
    add(FileRow("", "a").guid("g", 1));
    add(FileRow("", "gone").guid("g", 2).isDeleted());
    ASSERT_EQ(1, uploadCounter());
    struct Case {
        eFileSyncStatus status;
        long long counter;
    };
    for (const Case& c : {Case{FILE_SYNC_OUT_OF_QUOTA, 0}, Case{FILE_SYNC_PENDING, 1}, Case{FILE_SYNC_IN_SYNC, 0}}) {
        writer->updateFileSynced(1, FileGuid("g", 1), c.status, "");
        EXPECT_EQ(c.counter, uploadCounter());
        EXPECT_EQ(c.counter, info.getFilesToUploadCounter());
    }
    writer->updateFileSynced(1, FileGuid("g", 2), FILE_SYNC_OUT_OF_QUOTA, "gonePath");
    writer->updateFileSyncedByName(1, "", "gone", FILE_SYNC_REJECTED_BY_POLICY);
    writer->updateFileSyncedByName(1, "", "a", FILE_SYNC_REJECTED_BY_POLICY);
    EXPECT_EQ((std::vector<std::string>{"a|3", "gone|2"}), rows("name, synced"));
    ASSERT_EQ(6u, handler.updates().size());
    EXPECT_EQ("gonePath", handler.updates()[3].second);
}

// An upload is marked twice: by its commit's reply, then by the portal's
// "synced" change log. The second mark must not rewrite the row (and its
// indexes and the write-ahead log) for every file.
TEST_F(SyncCacheWriterStatusTest, AStatusTheRowHoldsAlreadyIsNotWrittenAgain) {
    add(FileRow("d", "a").guid("g", 1));
    add(FileRow("d", "b").guid("g", 2));
    // Rows this connection has written, the counter triggers' included.
    const auto written = [&] { return sqlite3_total_changes(writer->db()); };
    writer->updateFileSynced(1, FileGuid("g", 1), FILE_SYNC_IN_SYNC, "d");
    const int marked = written();
    writer->updateFileSyncedByName(1, "d", "a", FILE_SYNC_IN_SYNC);
    writer->updateFileSynced(1, FileGuid("g", 1), FILE_SYNC_IN_SYNC, "d");
    EXPECT_EQ(marked, written());
    writer->updateFileSyncedByName(1, "d", "b", FILE_SYNC_IN_SYNC);
    EXPECT_LT(marked, written());
    EXPECT_EQ((std::vector<std::string>{"a|1", "b|1"}), rows("name, synced"));
    EXPECT_EQ(0, uploadCounter());
    EXPECT_EQ(4u, handler.updates().size());
}

// The commit thread marks a batch of answered uploads at once: one
// transaction, so a failure partway leaves every file of the batch unsynced
// (they are sent again) and reports none of their paths.
TEST_F(SyncCacheWriterStatusTest, ABatchOfSyncedFilesIsMarkedAllOrNothing) {
    add(FileRow("d", "a").guid("g", 1).gvsn("v", 1));
    add(FileRow("d", "b").guid("g", 2).gvsn("v", 2));
    add(FileRow("d", "bad").guid("g", 4).gvsn("v", 4));
    exec("CREATE TRIGGER refuseBad BEFORE UPDATE OF synced ON files WHEN NEW.name = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::vector<SyncedFile> failing = {{1, FileVersion("v", 1), "d", "a"}, {1, FileVersion("v", 4), "d", "bad"}};
    EXPECT_THROW(writer->updateFilesSynced(failing), SyncCacheException);
    EXPECT_EQ((std::vector<std::string>{"a|0", "b|0", "bad|0"}), rows("name, synced"));
    EXPECT_TRUE(handler.updates().empty());
    EXPECT_EQ(0, writer->getTransactionDepth());

    writer->updateFilesSynced({{1, FileVersion("v", 1), "d", "a"}, {1, FileVersion("v", 2), "e", "b"}});
    EXPECT_EQ((std::vector<std::string>{"a|1", "b|1", "bad|0"}), rows("name, synced"));
    EXPECT_EQ(1, uploadCounter());
    ASSERT_EQ(2u, handler.updates().size());
    EXPECT_EQ("e", handler.updates()[1].second);
}

// A mark names the version the portal committed. A row that moved on to a
// newer version meanwhile (the file changed while it was uploaded, or was
// deleted since) keeps it unsynced so that the newer state is sent too;
// a mark of the same file's identity alone would lose it.
TEST_F(SyncCacheWriterStatusTest, ABatchMarksOnlyTheVersionsItNames) {
    add(FileRow("d", "changed").guid("g", 1).gvsn("v", 7));
    add(FileRow("d", "deleted").guid("g", 2).gvsn("v", 2).isDeleted());
    add(FileRow("d", "other").guid("g", 3).gvsn("v", 3).folder(2));
    add(FileRow("d", "kept").guid("g", 4).gvsn("v", 4));
    writer->updateFilesSynced({{1, FileVersion("v", 1), "d", "changed"},
                               {1, FileVersion("g", 1), "d", "changed"},
                               {1, FileVersion("v", 2), "d", "deleted"},
                               {1, FileVersion("v", 3), "d", "other"},
                               {1, FileVersion("v", 4), "d", "kept"}});
    EXPECT_EQ((std::vector<std::string>{"changed|0", "deleted|0", "kept|1", "other|0"}), rows("name, synced"));
}

// A batch longer than one statement's run: every mark lands on the version
// it names whichever run carries it, rows changed meanwhile stay unsynced
// in every run, and a failure in a later run rolls back the earlier ones.
TEST_F(SyncCacheWriterStatusTest, ABatchOfManyRunsMarksEachNamedVersionOrNone) {
    const int files = 2 * WriterStmt::SYNCED_MARKS_PER_RUN + 57;
    std::vector<SyncedFile> batch;
    exec("BEGIN;");
    for (int i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(1000 + i);
        // Every seventh row moved on to a newer version since its upload.
        const long long stored = i % 7 == 0 ? i + 100000 : i;
        add(FileRow("d", name).guid("g", i).gvsn("v", stored).folder(1 + i % 2));
        batch.push_back({1 + i % 2, FileVersion("v", i), "d", name});
    }
    add(FileRow("d", "zbad").guid("g", -1).gvsn("v", -1));
    exec("COMMIT;");
    const long long pending = uploadCounter(1) + uploadCounter(2);

    std::vector<SyncedFile> failing = batch;
    failing.push_back({1, FileVersion("v", -1), "d", "zbad"});
    exec("CREATE TRIGGER refuseBad BEFORE UPDATE OF synced ON files WHEN NEW.name = 'zbad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(writer->updateFilesSynced(failing), SyncCacheException);
    EXPECT_EQ(0, number("SELECT count(*) FROM files WHERE synced != 0;"));
    EXPECT_EQ(pending, uploadCounter(1) + uploadCounter(2));
    EXPECT_TRUE(handler.updates().empty());
    EXPECT_EQ(0, writer->getTransactionDepth());

    writer->updateFilesSynced(batch);
    EXPECT_EQ(pending - (files - (files + 6) / 7), uploadCounter(1) + uploadCounter(2));
    // In the order rows() gives: by folder, then name.
    std::vector<std::string> expected[2];
    for (int i = 0; i < files; ++i)
        expected[i % 2].push_back("f" + std::to_string(1000 + i) + "|" + (i % 7 == 0 ? "0" : "1"));
    expected[0].push_back("zbad|0");
    expected[0].insert(expected[0].end(), expected[1].begin(), expected[1].end());
    EXPECT_EQ(expected[0], rows("name, synced"));
    EXPECT_EQ(static_cast<size_t>(files), handler.updates().size());
}

TEST_F(SyncCacheWriterStatusTest, AWholeFolderChangesStatusOnlyBetweenTwoDifferentOnes) {
    add(FileRow("", "a").synced(4));
    add(FileRow("", "b").synced(4));
    add(FileRow("", "c").synced(4).isDeleted());
    add(FileRow("", "d").synced(1));
    writer->updateFileSyncedByFolderID(1, FILE_SYNC_IN_SYNC, FILE_SYNC_IN_SYNC);
    EXPECT_EQ((std::vector<std::string>{"4", "4", "4", "1"}), rows("synced"));
    writer->updateFileSyncedByFolderID(1, FILE_SYNC_PENDING, FILE_SYNC_FOLDER_READ_ONLY);
    EXPECT_EQ((std::vector<std::string>{"0", "0", "4", "1"}), rows("synced"));
    EXPECT_EQ(2, uploadCounter());
    info.setShouldClose(true);
    writer->updateFileSyncedByFolderID(1, FILE_SYNC_FOLDER_READ_ONLY, FILE_SYNC_PENDING);
    EXPECT_EQ((std::vector<std::string>{"0", "0", "4", "1"}), rows("synced"));
}

TEST_F(SyncCacheWriterStatusTest, IdentityResetsEndAfterThreeBatchesAndLeaveSubFolders) {
    manyInPath(2500);
    writer->resetFilesInodeInPath(1, "p");
    EXPECT_EQ(0, withIdentity("path = 'p'"));
    EXPECT_EQ(1, withIdentity("path = 'p/sub'"));
    EXPECT_FALSE(writer->resetFilesInodeInPathInternal(1, "p"));
}

TEST_F(SyncCacheWriterStatusTest, IdentityResetsRefuseAClosingCache) {
    manyInPath(10);
    info.setShouldClose(true);
    try {
        writer->resetFilesInodeInPath(1, "p");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("Failed to reset inode's path from DB. Sync was terminated.", e.what());
    }
}

TEST_F(SyncCacheWriterStatusTest, APinGetsTheLockBeforeTheNextResetBatch) {
    manyInPath(5000);
    // The pinned row records how many rows were cleared when it landed.
    exec("CREATE TEMP TABLE seen (cleared INTEGER);");
    exec("CREATE TEMP TRIGGER pinSeen AFTER INSERT ON pinnedFolders BEGIN INSERT INTO seen SELECT count(*) FROM "
         "files WHERE inode = 0; END;");
    std::future<void> reset, pin;
    {
        std::lock_guard<std::recursive_mutex> held(SyncCacheWriterBase::sWriterMutex);
        reset = std::async(std::launch::async, [&] { writer->resetFilesInodeInPath(1, "p"); });
        pin = std::async(std::launch::async, [&] { writer->insertToPinnedFolders(1, "Pinned", true); });
        ASSERT_TRUE(agenttest::eventually([&] { return writer->getWaitOnLock(); }));
    }
    ASSERT_EQ(std::future_status::ready, pin.wait_for(kBound));
    ASSERT_EQ(std::future_status::ready, reset.wait_for(kBound));
    pin.get();
    reset.get();
    EXPECT_LE(number("SELECT cleared FROM seen;"), SyncCacheWriter::FILES_LIMIT);
    EXPECT_EQ(0, withIdentity("path = 'p'"));
    EXPECT_FALSE(writer->getWaitOnLock());
}

}  // namespace
