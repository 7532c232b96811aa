// The download queue's writes and the changed-during-download handler.
#include "libcloudBackup/syncCache/FileChangedDuringDownloadHandler.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using namespace synccachetest;

// Helpers that fix what the tests do not vary: the GUID version is 1, the version's device is
// "portal" and the modified date is 77. A test thus names a file by its GUID device and a state of
// it by the version number.
class SyncCacheQueueTest : public SyncCacheWriterRowsTest {
protected:
    // True when the file got a new row, false when it was queued already and its row was updated
    // instead.
    bool queue(const std::string& guid, long long gvsnVersion, const std::string& name = "f.txt",
               const std::string& parentDevice = "", long long parentVersion = 0, bool force = false,
               long long folder = 1) {
        return writer->insertFileToDownloadQueue(folder, FileGuid(guid, 1), FileGuid("portal", gvsnVersion),
                                                 FileGuid(parentDevice, parentVersion), name, kFileAttr, 77, force);
    }
    // Works on folder 1 only. True when a row was removed; without `force`, a version older than
    // the queued one removes nothing.
    bool unqueue(const std::string& guid, long long gvsnVersion, bool force = false) {
        return writer->deleteFromDownloadQueue(1, FileGuid(guid, 1), FileGuid("portal", gvsnVersion), force);
    }
    // "id:guid:gvsnVersion" per queued row in id order.
    std::vector<std::string> queued() {
        // Runs on the writer's own connection, so inside an open transaction it would show rows
        // that are not committed yet.
        SqliteStatement query(writer->db(),
                              "SELECT id || ':' || guid_device || ':' || gvsn_version FROM downloadQueue ORDER BY id;");
        std::vector<std::string> out;
        while (query.step()) out.push_back(query.columnText(0));
        return out;
    }
    // The counter row kept in the database, as opposed to the in-memory count held by info.
    long long downloadCounter(long long folder = 1) {
        return number("SELECT counter FROM downloadCounters WHERE folder_id = " + std::to_string(folder) + ";");
    }
};

TEST_F(SyncCacheQueueTest, QueueSequence) {
    // The row with id 40 belongs to folder 2, so it appears in the listed rows but not in folder
    // 1's counter.
    exec("INSERT INTO downloadQueue (id, folder_id, guid_device, guid_version, gvsn_device, gvsn_version, "
         "parent_guid_device, parent_guid_version, name, attr, modified_date, force_download) "
         "VALUES (40, 2, 'old', 1, 'portal', 1, '', 0, 'o', '', 0, 0);");
    // A writer opened on this queue continues after its highest id.
    writer.reset();
    writer = openWriter();
    struct Step {
        const char* what;
        std::function<bool()> operation;
        bool result;
        std::vector<std::string> rows;
        long long counter;
    };
    // Each step builds on the rows left by the one before, so their order matters. The requeued
    // file a keeps id 41 and the counter stays at 1; b has version 1 queued, so fetching version 0
    // leaves it there until the removal is forced.
    const Step steps[] = {
        {"new GUID", [&] { return queue("a", 5); }, true, {"40:old:1", "41:a:5"}, 1},
        {"same GUID again", [&] { return queue("a", 6); }, false, {"40:old:1", "41:a:6"}, 1},
        {"another GUID", [&] { return queue("b", 1); }, true, {"40:old:1", "41:a:6", "42:b:1"}, 2},
        {"fetched the queued version", [&] { return unqueue("a", 6); }, true, {"40:old:1", "42:b:1"}, 1},
        {"not queued", [&] { return unqueue("a", 6); }, false, {"40:old:1", "42:b:1"}, 1},
        {"fetched an older version", [&] { return unqueue("b", 0); }, false, {"40:old:1", "42:b:1"}, 1},
        {"forced", [&] { return unqueue("b", 0, true); }, true, {"40:old:1"}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.result, step.operation());
        EXPECT_EQ(step.rows, queued());
        EXPECT_EQ(step.counter, downloadCounter());
    }
}

TEST_F(SyncCacheQueueTest, TheInMemoryCounterFollowsTheQueue) {
    info.setFilesToDownloadCounter(0);
    queue("a", 1);
    queue("b", 1);
    queue("a", 2);
    // Three queuings give 2, because the second one of a replaces its row.
    EXPECT_EQ(2, info.getFilesToDownloadCounter());
    unqueue("a", 2);
    EXPECT_EQ(1, info.getFilesToDownloadCounter());
}

TEST_F(SyncCacheQueueTest, ARequeuedEntryKeepsItsPlaceAndTakesTheNewFields) {
    queue("a", 1, "old.txt", "", 0, false);
    // b takes id 2 between the two queuings of a, so a delete followed by a new insert would show
    // up as id 3.
    queue("b", 1);
    queue("a", 2, "new.txt", "parent", 4, true);
    const auto entry = reader->getFileFromDownloadQueue(FileGuid("a", 1));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(1, entry->queueId);
    EXPECT_EQ("new.txt", entry->mName);
    EXPECT_EQ(FileGuid("parent", 4), entry->parentGuid);
    EXPECT_TRUE(entry->forceDownload);
    EXPECT_EQ(2, entry->mGvsn.version);
}

// A batch queues a file twice before it commits: one row, under the first
// id, counted once and taken once by the download thread, which sees
// nothing of the batch before its commit.
TEST_F(SyncCacheQueueTest, TwoQueuingsInOneOpenTransactionKeepOneRowUnderTheFirstId) {
    info.setFilesToDownloadCounter(0);
    CloudFile local;
    writer->beginTransaction();
    EXPECT_TRUE(queue("a", 1));
    EXPECT_TRUE(queue("b", 1));
    EXPECT_FALSE(queue("a", 2));
    // The reader sees committed rows only, so there is nothing to download although the writer has
    // already queued two files.
    EXPECT_EQ(nullptr, reader->getNextFileToDownload(0, {}, local));
    writer->commitTransaction(false);
    EXPECT_EQ((std::vector<std::string>{"1:a:2", "2:b:1"}), queued());
    // The second queuing of a used up no id.
    EXPECT_EQ(2, writer->getLastDownloadQueueId());
    EXPECT_EQ(2, downloadCounter());
    EXPECT_EQ(2, info.getFilesToDownloadCounter());

    std::set<FileGuid, GuidComp> taken;
    std::vector<std::string> downloads;
    // The bound lets a third download through, so an entry served twice appears in the list as a
    // failure instead of looping without end.
    while (downloads.size() <= 2) {
        std::unique_ptr<DownloadQueueFile> next = reader->getNextFileToDownload(0, taken, local);
        if (!next) break;
        downloads.push_back(next->mGuid.device + ":" + std::to_string(next->mGvsn.version));
        // Fetching does not take the row off the queue; the set of taken GUIDs is what makes the
        // next call move on to another file.
        taken.insert(next->mGuid);
    }
    EXPECT_EQ((std::vector<std::string>{"a:2", "b:1"}), downloads);
}

// The end of a fetched version's download, in the transaction that queued
// a newer one: the newer one stays queued, under the place it had, and one
// removal of a version no longer queued leaves the queue as it is.
TEST_F(SyncCacheQueueTest, ARemovalSeesTheVersionQueuedInItsOwnTransaction) {
    queue("a", 1);
    queue("b", 1);
    // A queuedInTransaction of 0 means that nothing is queued in the transaction. In the first
    // case version 2 replaces version 1 before the removal of 1 is tried, so the row stays; in the
    // second, version 1 is still queued and goes.
    const struct {
        long long queuedInTransaction;
        long long removed;
        bool expectRemoved;
        std::vector<std::string> expectQueued;
    } cases[] = {
        {2, 1, false, {"1:a:2", "2:b:1"}},
        {0, 1, true, {"2:b:1"}},
    };
    // After the first case the row holds version 2, and queuing version 1 again sets it back to 1:
    // a queuing takes the version it is given, even a lower one. The second case relies on that.
    for (const auto& c : cases) {
        writer->beginTransaction();
        if (c.queuedInTransaction != 0) queue("a", c.queuedInTransaction);
        EXPECT_EQ(c.expectRemoved, unqueue("a", c.removed));
        writer->commitTransaction(false);
        EXPECT_EQ(c.expectQueued, queued());
        // The next case fetched what this one left queued.
        queue("a", 1);
    }
}

TEST_F(SyncCacheQueueTest, ClosingRefusesTheRemovalAndLogsIt) {
    queue("a", 1);
    // The capture has to exist before the refused call, as the log line is the only sign of the
    // reason: the call returns false, just as for a file that is not queued.
    TraceCapture trace(DLOG_ERROR);
    info.setShouldClose(true);
    EXPECT_FALSE(unqueue("a", 1));
    info.setShouldClose(false);
    EXPECT_EQ(std::vector<std::string>{"1:a:1"}, queued());
    EXPECT_NE(std::string::npos,
              trace.captured().find(
                  "deleteFromDownloadQueue: avoid deleting file from download queue when db was closed"));
}

TEST_F(SyncCacheQueueTest, AFailedRemovalRollsBackAndRaises) {
    queue("a", 1);
    // The trigger makes SQLite abort the delete, which stands in for a failing database. Once it
    // is dropped the same writer removes the row, so the failed attempt left neither a stuck
    // transaction nor a changed queue.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON downloadQueue BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_THROW(unqueue("a", 1), Exception);
    EXPECT_EQ(std::vector<std::string>{"1:a:1"}, queued());
    exec("DROP TRIGGER refuse;");
    EXPECT_TRUE(unqueue("a", 1));
}

TEST_F(SyncCacheQueueTest, EmptyingAFolderLeavesTheOthers) {
    queue("a", 1, "a", "", 0, false, 1);
    queue("b", 1, "b", "", 0, false, 2);
    queue("c", 1, "c", "", 0, false, 1);
    writer->deleteAllFilesInFolderFromDownloadQueue(1);
    // Both rows of folder 1 go in one call and its counter drops from 2 to 0, while b keeps its id
    // and its own folder's counter.
    EXPECT_EQ(std::vector<std::string>{"2:b:1"}, queued());
    EXPECT_EQ(0, downloadCounter(1));
    EXPECT_EQ(1, downloadCounter(2));
}

class ChangedDuringDownloadTest : public SyncCacheQueueTest {
protected:
    // The file as its download knew it when it began: GUID a:1, the one queue("a") uses, at the
    // given path and name. The handler compares these with the queue.
    CloudFile fileAt(const std::string& path, const std::string& name) {
        CloudFile file;
        file.mGuid.device = "a";
        file.mGuid.version = 1;
        file.mPath = path;
        file.mName = name;
        return file;
    }
    void SetUp() override {
        SyncCacheQueueTest::SetUp();
        // The base set-up must run first, since it provides the reader. The handler gets a raw
        // pointer to it; as a member of the derived class it is destroyed before the reader.
        changes = std::make_unique<FileChangedDuringDownloadHandler>(reader.get());
    }
    std::unique_ptr<FileChangedDuringDownloadHandler> changes;
};

TEST_F(ChangedDuringDownloadTest, TheQueueTellsWhereTheFileGoes) {
    add(FileRow("", "docs").guid("folder", 1).attributes(kFolderAttr));
    queue("a", 3, "f.txt", "folder", 1);

    CloudFile same = fileAt("docs", "f.txt");
    EXPECT_FALSE(changes->isFileDeleted(same));
    EXPECT_FALSE(changes->isFileRenamed(same));

    // Only the folder's own row changes, not the queue entry. The path is built from the parent
    // GUID at the time of the check, so the file now belongs in papers.
    exec("UPDATE files SET name = 'papers' WHERE guid_device = 'folder';");
    CloudFile moved = fileAt("docs", "f.txt");
    // When the answer is true, the file passed in is rewritten with the new path, name, version,
    // attributes and date, so the caller can go on with the new place.
    EXPECT_TRUE(changes->isFileRenamed(moved));
    EXPECT_EQ("papers", moved.mPath);
    EXPECT_EQ("f.txt", moved.mName);
    EXPECT_EQ(3, moved.mGvsn.version);
    EXPECT_EQ(kFileAttr, moved.mAttributes);
    EXPECT_EQ(77, moved.mModifiedDate);

    // The queue entry now names a parent that has no row. The place cannot be told, so the check
    // throws instead of answering false, which would mean that the file stays where it is.
    exec("DELETE FROM files WHERE guid_device = 'folder';");
    CloudFile orphan = fileAt("papers", "f.txt");
    try {
        changes->isFileRenamed(orphan);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("Parent folder was not updated yet", e.what());
    }

    unqueue("a", 3);
    CloudFile gone = fileAt("papers", "f.txt");
    // With no queue row the file counts as deleted and not as renamed, so the two answers do not
    // overlap.
    EXPECT_TRUE(changes->isFileDeleted(gone));
    EXPECT_FALSE(changes->isFileRenamed(gone));
}

// The renamed check of an end step answers from the row its deleted check
// read: never from another file's row, and never from a row read before a
// later move of the same file.
TEST_F(ChangedDuringDownloadTest, EachEndStepReadsItsOwnFilesRow) {
    add(FileRow("", "docs").guid("folder", 1).attributes(kFolderAttr));
    queue("a", 3, "f.txt");
    queue("b", 4, "g.txt", "folder", 1);

    CloudFile first = fileAt("", "f.txt");
    // Reads a's row just before a check on b. If that row were used for b, the path would come out
    // empty and the version 3 instead of docs and 4.
    EXPECT_FALSE(changes->isFileDeleted(first));
    CloudFile other = fileAt("", "g.txt");
    other.mGuid.device = "b";
    EXPECT_TRUE(changes->isFileRenamed(other));
    EXPECT_EQ("docs", other.mPath);
    EXPECT_EQ(4, other.mGvsn.version);

    CloudFile again = fileAt("", "f.txt");
    EXPECT_FALSE(changes->isFileDeleted(again));
    EXPECT_FALSE(changes->isFileRenamed(again));
    // The row is moved after both checks have answered for this file, so the next renamed check
    // has to read the queue again to find docs and version 5.
    queue("a", 5, "f.txt", "folder", 1);
    EXPECT_TRUE(changes->isFileRenamed(again));
    EXPECT_EQ("docs", again.mPath);
    EXPECT_EQ(5, again.mGvsn.version);

    CloudFile missing = fileAt("", "h.txt");
    missing.mGuid.device = "c";
    // A lookup that finds nothing must not linger either: the check on a that follows still has to
    // find its row, which is now under docs.
    EXPECT_TRUE(changes->isFileDeleted(missing));
    CloudFile stillQueued = fileAt("", "f.txt");
    EXPECT_TRUE(changes->isFileRenamed(stillQueued));
}

TEST_F(ChangedDuringDownloadTest, AtTheTopTheFileComparesWithAnEmptyPath) {
    // Queued with an empty parent GUID, which stands for the top folder. Its path is the empty
    // string, so a file at "" has not moved and one at docs has moved to "".
    queue("a", 3, "f.txt");
    CloudFile top = fileAt("", "f.txt");
    EXPECT_FALSE(changes->isFileRenamed(top));
    CloudFile elsewhere = fileAt("docs", "f.txt");
    EXPECT_TRUE(changes->isFileRenamed(elsewhere));
    EXPECT_EQ("", elsewhere.mPath);
}

// The count of files waiting for download follows the commit of its queue
// rows: a batch that rolls back leaves it as it was, in both directions.
TEST_F(SyncCacheQueueTest, TheDownloadCountFollowsTheCommitOfItsRows) {
    using End = BatchEnd;
    // queuedNet is the change expected from three queuings and one removal, 3 - 1 = 2, or 0 when
    // the rows are rolled back, even if an outer transaction commits afterwards.
    const struct {
        const char* name;
        End end;
        int queuedNet;
    } cases[] = {
        {"committed", End::Commit, 2},
        {"rolled back", End::Rollback, 0},
        {"rolled back inside, committed outside", End::InnerRollbackThenCommit, 0},
    };
    ASSERT_TRUE(queue("kept", 1));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows of earlier rounds stay in the queue, so each round needs its own names; a repeated
        // GUID would update a row and make queue return false.
        const std::string prefix = "r" + std::to_string(round) + "-";
        // Queued before the counter is set to 0 and before the batch opens, so that the batch has
        // a committed row to remove.
        ASSERT_TRUE(queue(prefix + "fetched", 1));
        info.setFilesToDownloadCounter(0);
        // The committed total grows over the rounds, so the comparison uses the difference from
        // this starting value.
        const int committedBefore = reader->getTotalDownloadingFiles();
        writer->beginTransaction();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue(prefix + std::to_string(i), 1));
        ASSERT_TRUE(unqueue(prefix + "fetched", 1));
        EXPECT_EQ(0, info.getFilesToDownloadCounter()) << "counted inside the open batch";
        endBatch(c.end);
        EXPECT_EQ(c.queuedNet, info.getFilesToDownloadCounter());
        // The reader counts committed rows, which ties the in-memory count to what the database
        // really holds.
        EXPECT_EQ(c.queuedNet, reader->getTotalDownloadingFiles() - committedBefore);
        ++round;
    }
    // A rolled back removal keeps the row counted.
    info.setFilesToDownloadCounter(0);
    writer->beginTransaction();
    ASSERT_TRUE(unqueue("kept", 1));
    writer->rollbackTransaction(false);
    // The removal would have taken the count to -1 had it been applied at once, or on the
    // rollback.
    EXPECT_EQ(0, info.getFilesToDownloadCounter());
    EXPECT_EQ(1, number("SELECT COUNT(*) FROM downloadQueue WHERE guid_device = 'kept';"));
}

// With no batch open there is no later commit to wait for, so the count has moved by the time the
// call returns.
TEST_F(SyncCacheQueueTest, AQueueWriteOutsideATransactionIsCountedAtOnce) {
    info.setFilesToDownloadCounter(0);
    ASSERT_TRUE(queue("a", 1));
    EXPECT_EQ(1, info.getFilesToDownloadCounter());
    ASSERT_TRUE(unqueue("a", 1));
    EXPECT_EQ(0, info.getFilesToDownloadCounter());
}

}  // namespace
