// Random recordings, renames, moves, tombstones, removals and status changes
// over three folders, with the cache's invariants checked after each.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace synccachetest;

// Drives the writer through 10000 pseudo-random steps and checks the files table after each one
// against rules that hold whatever the sequence was. A step reloads one folder's rows as Row
// copies, picks an operation those rows allow, runs it through the writer and then checks all
// three folders. No separate expected table is kept: the next choice is made from what the
// database holds by then.
struct Row {
    std::string path;
    std::string name;
    FileGuid guid;
    long long inode;
    bool folder;
    bool deleted;
};

class SyncCacheWriterModelTest : public SyncCacheWriterRowsTest {
protected:
    // Tombstones are included, and the rowid order makes a random index pick the same row on every
    // run.
    std::vector<Row> all(long long folder) {
        SqliteStatement query(writer->db(),
                              "SELECT path, name, guid_device, guid_version, inode, attr, deleted FROM files WHERE "
                              "folder_id = ?1 ORDER BY rowid;");
        query.bind(1, folder);
        std::vector<Row> out;
        while (query.step())
            out.push_back({query.columnText(0), query.columnText(1), FileGuid::readColumns(query, 2),
                           query.columnInt64(4), query.columnText(5) == kFolderAttr, query.columnText(6) == "true"});
        return out;
    }
    // Renames and moves go ahead only when this is exactly 1, where path and name single out one
    // live row.
    long long liveAt(long long folder, const std::string& path, const std::string& name) {
        SqliteStatement query(writer->db(), "SELECT count(*) FROM files WHERE folder_id = ?1 AND path = ?2 AND name = "
                                            "?3 AND deleted = 'false';");
        query.bind(1, folder).bind(2, path).bind(3, name);
        query.step();
        return query.columnInt64(0);
    }
    // Gives the path that children of the row carry: an item "a" at the top yields "a", with no
    // leading slash, and "f" in "a" yields "a/f".
    static std::string fullPath(const Row& row) { return row.path.empty() ? row.name : row.path + "/" + row.name; }

    void checkInvariants() {
        long long total = 0;
        for (long long folder = 1; folder <= 3; ++folder) {
            // Tombstones stay out of this count even when their status is 0, so deleting a pending
            // row must lower the folder's counter.
            const long long pending = number("SELECT count(*) FROM files WHERE folder_id = " + std::to_string(folder) +
                                             " AND deleted = 'false' AND synced = 0;");
            ASSERT_EQ(pending, uploadCounter(folder)) << "folder " << folder;
            total += pending;
        }
        ASSERT_EQ(total, info.getFilesToUploadCounter());
        // A GUID may occur once per folder but may repeat in another folder, hence the grouping by
        // folder_id. The next query asks the same of the version.
        ASSERT_EQ(0, number("SELECT count(*) FROM (SELECT 1 FROM files GROUP BY folder_id, guid_device, guid_version "
                            "HAVING count(*) > 1);"));
        ASSERT_EQ(0, number("SELECT count(*) FROM (SELECT 1 FROM files GROUP BY folder_id, gvsn_device, gvsn_version "
                            "HAVING count(*) > 1);"));
        // Not an equality: removing the newest row outright lowers the left side, while the stored
        // maximum may stay ahead.
        ASSERT_LE(number("SELECT max(gvsn_version) FROM files WHERE gvsn_device = '" + std::string(kDevice) + "';"),
                  storedMaxVersion());
    }
};

TEST_F(SyncCacheWriterModelTest, InvariantsHoldOverRandomOperations) {
    // The fixed seed makes a failing step number reproducible, as the standard fixes this
    // generator's output.
    std::mt19937 random(42);
    // n must not be 0, so each caller rules out an empty list before it draws.
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Each inode is handed out once, so in the folder move below it identifies the item that
    // moved.
    long long nextInode = 1;
    int nextName = 0;
    int counts[6] = {};
    for (int step = 0; step < 10000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const long long folder = 1 + static_cast<long long>(pick(3));
        const std::vector<Row> rows = all(folder);
        // The pointers refer into rows, which stays unchanged for the whole step; later calls of
        // all() build vectors of their own.
        std::vector<const Row*> live, folders;
        for (const Row& row : rows) {
            if (row.deleted) continue;
            live.push_back(&row);
            if (row.folder) folders.push_back(&row);
        }
        const eFileSyncStatus status = pick(4) == 0 ? FILE_SYNC_FOLDER_READ_ONLY : FILE_SYNC_PENDING;
        // With nothing live only an insertion is possible. This also guarantees that rows is not
        // empty in the cases that pick from it.
        const size_t operation = live.empty() ? 0 : pick(6);
        // Counts draws, including those whose case backs out early.
        ++counts[operation];
        switch (operation) {
            case 0: {  // a new item, in a folder or at the top
                const std::string path = folders.empty() || pick(3) == 0 ? "" : fullPath(*folders[pick(folders.size())]);
                const std::string name = "n" + std::to_string(nextName++);
                ASSERT_TRUE(record(path, name, nextInode++, pick(3) == 0 ? kFolderAttr : kFileAttr, status, folder));
                break;
            }
            case 1: {  // a local rename of one item in its place
                const Row& row = *live[pick(live.size())];
                const std::string name = "r" + std::to_string(nextName++);
                if (liveAt(folder, row.path, row.name) != 1) break;
                const size_t before = rows.size();
                ASSERT_TRUE(writer->renameFile(folder, row.path, row.path, name, row.name, row.folder));
                // The rename has to change the row in place: an inserted copy or a new tombstone
                // would alter the count.
                ASSERT_EQ(before, all(folder).size());
                break;
            }
            case 2: {  // a folder moved on disk to the top under a new name
                if (folders.empty()) break;
                const Row& row = *folders[pick(folders.size())];
                if (liveAt(folder, row.path, row.name) != 1) break;
                const size_t before = rows.size();
                // Recording a known inode under a new name must be taken as a move, so no second
                // row may appear.
                record("", "m" + std::to_string(nextName++), row.inode, kFolderAttr, status, folder);
                ASSERT_EQ(before, all(folder).size());
                break;
            }
            case 3: {  // a local deletion
                const Row& row = *live[pick(live.size())];
                if (row.folder)
                    writer->deleteFolder(folder, fullPath(row), row.path, row.name, status);
                else
                    writer->setFileDeleted(folder, row.path, row.name, status);
                break;
            }
            case 4: {  // a row removed outright
                const Row& row = rows[pick(rows.size())];
                writer->deleteFileFromFilesByGuid(folder, row.guid);
                break;
            }
            case 5: {  // a status after an upload or a portal error
                const Row& row = rows[pick(rows.size())];
                // Draws 0 to 4, so a live row can also return to 0 and has to be counted as
                // pending again.
                writer->updateFileSynced(folder, row.guid, static_cast<eFileSyncStatus>(pick(5)), row.path);
                break;
            }
        }
        checkInvariants();
        // A failed ASSERT leaves only checkInvariants, so the loop has to stop here itself.
        if (HasFatalFailure()) return;
    }
    // An even spread gives about 1667 draws per operation, so 500 leaves ample room.
    for (int count : counts) EXPECT_GT(count, 500);
}

}  // namespace
