// Local scans of a synced folder: what a full scan, a sub-tree scan and
// the re-reading of one file write into the files table and the knowledge.
#include "tests/libcloudBackup/FolderScanSupport.h"

#include "common/File.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/FileInfoForDB.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using namespace foldertest;

namespace {

// Runs the folder's scan calls over real files under the fixture's root and checks the rows,
// versions and knowledge they leave in the sync cache. Each test builds its tree with make(), runs
// a full scan, a sub-tree scan or a single-file update, and reads the result back through the
// fixture's queries. The recording engine steers the scans through excluded names, the stub switch
// and a stop condition, and keeps what they report. Tests about a later change scan once first, so
// that there are rows to compare with.
int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    // The search resumes one character after the last hit, so overlapping matches count
    // separately: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class FolderScanTest : public FolderScanFixture {};

TEST_F(FolderScanTest, FullScanRecordsTheTreeInBatchesOfAThousand) {
    std::vector<std::string> tree;
    // A directory comes before its files because make() creates the items in order. Five times 501
    // items give the 2,505 entries checked below.
    for (int d = 0; d < 5; ++d) {
        tree.push_back("d" + std::to_string(d) + "/");
        for (int f = 0; f < 500; ++f) tree.push_back("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
    }
    make(tree);
    std::string trace;
    {
        TraceCapture capture(DLOG_DEBUG | DBG_BACKUP);
        ASSERT_TRUE(fullScan());
        trace = capture.captured();
    }
    // 2,505 entries: applied at the 1,000th and 2,000th, the rest at the end.
    EXPECT_EQ(2, occurrences(trace, "localFilesCounter=1000\n"));
    // The counter starts again after a batch, so 1000 is traced twice and 2000 is not; 2,505 less
    // two batches leaves 505. The newline in the pattern keeps a longer number with the same first
    // digits from matching.
    EXPECT_EQ(1, occurrences(trace, "localFilesCounter=505\n"));
    EXPECT_EQ(2505, engine.scanned);
    EXPECT_EQ(2505, engine.checkedTotal);

    // The expected rows are built from the disk, with the columns in the same order as in the
    // query below.
    std::vector<std::string> expected;
    for (const std::string& item : tree) {
        const bool isDir = item.back() == '/';
        const std::string relative = isDir ? item.substr(0, item.size() - 1) : item;
        std::string path, name;
        CloudUtils::splitFile(relative, path, name);
        FSUtils::FileInfo fileInfo;
        ASSERT_TRUE(FSUtils::getFileInfo(full(relative).c_str(), fileInfo, false, false));
        const std::string attr = CloudUtils::syncToString(fileInfo, full(relative), false);
        const FileUniqueId id = FSUtils::getFileUniqueID(full(relative).c_str());
        // The md5 is computed from the attribute string, not from the file's content, so the two
        // columns have to agree with each other.
        expected.push_back(path + "|" + name + "|" + attr + "|" + CloudUtils::calcMD5MetaDataSync(attr, false) + "|" +
                           std::to_string(id.inode) + "|" + std::to_string(fileInfo.writeTime));
    }
    // Both lists are sorted by the same comparison, so the order in which the query returns its
    // rows does not matter.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> stored = rows("path, name, attr, md5, inode, modified_date", "deleted = 'false'");
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(expected, stored);
    const std::string device = info.getDeviceUuid();
    // The comparison is made in SQL: the answer is 1 only if exactly 2,505 rows meet the
    // condition. A newly recorded item has one version of this device as both its guid and its
    // gvsn.
    EXPECT_EQ(std::vector<std::string>{"1"},
              rows("count(*) = 2505", "guid_device = '" + device + "' AND gvsn_device = guid_device AND "
                                      "gvsn_version = guid_version AND length(fs_id) = 8"));
    // No row may carry a version that the knowledge lacks, whichever batch recorded it.
    for (const std::string& version : rows("gvsn_version")) EXPECT_TRUE(known(std::stoll(version))) << version;

    // A rescan of the unchanged tree changes no row.
    const std::vector<std::string> before = snapshot();
    ASSERT_TRUE(fullScan());
    // The snapshot includes the version columns, so a rescan that gave unchanged files new
    // versions would show here too.
    EXPECT_EQ(before, snapshot());
}

TEST_F(FolderScanTest, EditedRenamedAndMovedFilesKeepTheirGuid) {
    make({"edit.txt", "old.txt", "move.txt", "sub/"});
    ASSERT_TRUE(fullScan());
    const std::string editBefore = versions("", "edit.txt");
    const std::string renameBefore = versions("", "old.txt");
    const std::string moveBefore = versions("", "move.txt");
    // The highest version before the changes; the three changed rows must end up above it.
    const long long top = storedMaxVersion();
    std::ofstream(full("edit.txt"), std::ios::app) << " and more";
    ASSERT_EQ(0, ::rename(full("old.txt").c_str(), full("new.txt").c_str()));
    // rename() keeps the inode, so this is still the same file on disk; copying and deleting would
    // make a new one.
    ASSERT_EQ(0, ::rename(full("move.txt").c_str(), full("sub/move.txt").c_str()));
    ASSERT_TRUE(fullScan());
    // The guid is the part before the space. It has to stay the same while the whole string, which
    // also holds the current version, has to differ.
    const auto guidOf = [](const std::string& pair) { return pair.substr(0, pair.find(' ')); };
    for (const auto& change : {std::make_pair(editBefore, versions("", "edit.txt")),
                               std::make_pair(renameBefore, versions("", "new.txt")),
                               std::make_pair(moveBefore, versions("sub", "move.txt"))}) {
        ASSERT_FALSE(change.second.empty());
        EXPECT_EQ(guidOf(change.first), guidOf(change.second));
        EXPECT_NE(change.first, change.second);
    }
    EXPECT_GT(gvsn("", "edit.txt"), top);
    EXPECT_GT(gvsn("", "new.txt"), top);
    EXPECT_GT(gvsn("sub", "move.txt"), top);
    EXPECT_TRUE(known(gvsn("", "new.txt")));
    // An item directly under the root has an empty path, hence the leading slash in "/edit.txt"
    // but not in "sub/move.txt".
    EXPECT_EQ((std::vector<std::string>{"/edit.txt", "/new.txt", "/sub", "sub/move.txt"}), live());
    // The rename and the move must not appear as a deletion plus a new file, which would leave
    // tombstones for old.txt and move.txt.
    EXPECT_TRUE(tombstones().empty());
}

TEST_F(FolderScanTest, SkippedNamesNeverReachTheFilesTable) {
    // The skipped items sit beside or inside recorded ones: deep, tmp and excluded get rows
    // although the items in them do not.
    make({".conflicts/", ".conflicts/c.txt", "deep/", "deep/.conflicts/", "deep/.conflicts/x.txt",
          "a.zovra.tmp.1", "tmp/", "tmp/f.zovra.tmp", "excluded/", "excluded/inner/", "excluded/inner/e.txt",
          "ruled.txt", "kept.txt"});
    // The folder is listed by its path from the root, so only inner and what lies below it are
    // left out, not its parent.
    folder->setExcludeFoldersList(DataSet::fromXML("<list><val>excluded/inner</val></list>"));
    // A file recorded before it matched a rule loses its row (the portal's
    // copy stays).
    ASSERT_TRUE(writer->insertFileToLocalSync(
        kFolder,
        {"", "ruled.txt", FSUtils::getFileUniqueID(full("ruled.txt").c_str()), synccachetest::kFileAttr, false, 100},
        FILE_SYNC_PENDING, false, false));
    engine.excludedNames = {"ruled.txt"};
    ASSERT_TRUE(fullScan());
    EXPECT_EQ((std::vector<std::string>{"/deep", "/excluded", "/kept.txt", "/tmp"}), live());
    // The row of ruled.txt must be gone altogether; a tombstone would record the file as deleted.
    EXPECT_TRUE(tombstones().empty());
}

TEST_F(FolderScanTest, StubsAreCheckedAgainstTheirRows) {
    make({"plain.txt"});
    ASSERT_EQ(0, FSUtils::createStubDir(full("stubdir").c_str()));
    make({"stubdir/inside.txt"});
    // This stub gets no row, while noid.bin below gets one without a file id.
    ASSERT_EQ(0, FSUtils::createStubFile(full("unknown.bin").c_str(), 1000));
    ASSERT_EQ(0, FSUtils::createStubFile(full("noid.bin").c_str(), 1000));
    FSUtils::FileInfo dirInfo;
    ASSERT_TRUE(FSUtils::getFileInfo(full("stubdir").c_str(), dirInfo, false, false));
    ASSERT_TRUE(writer->insertFileToLocalSync(kFolder,
                                              {"", "stubdir", FSUtils::getFileUniqueID(full("stubdir").c_str()),
                                               CloudUtils::syncToString(dirInfo, full("stubdir"), false), false, 100},
                                              FILE_SYNC_PENDING, false, false));
    FSUtils::FileInfo stubInfo;
    ASSERT_TRUE(FSUtils::getFileInfo(full("noid.bin").c_str(), stubInfo, false, false));
    // The zero id stands for a row that does not yet know its file on disk; the scan has to find
    // it by name.
    writer->insertToFilesTable(kFolder, FileGuid("portal", 7), FileGuid("portal", 7),
                               {"", "noid.bin", FileUniqueId::ZERO_UNIQUE_ID,
                                CloudUtils::syncToString(stubInfo, full("noid.bin"), false), false, 100},
                               FILE_SYNC_PENDING, false);
    engine.stubs = true;
    std::string trace;
    {
        TraceCapture capture(DLOG_ERROR);
        ASSERT_TRUE(fullScan());
        trace = capture.captured();
    }
    EXPECT_NE(std::string::npos, trace.find("Ignore stub, stub " + full("unknown.bin") + " was not found in DB"));
    // inside.txt is missing as well as unknown.bin: the contents of a stub directory get no rows.
    EXPECT_EQ((std::vector<std::string>{"/noid.bin", "/plain.txt", "/stubdir"}), live());
    // The row began with the zero id and now holds the inode of the stub on disk.
    EXPECT_EQ(std::to_string(FSUtils::getFileUniqueID(full("noid.bin").c_str()).inode),
              rows("inode", "name = 'noid.bin'").front());
    EXPECT_TRUE(engine.downloads.empty());
}

TEST_F(FolderScanTest, StoppedSubTreeScanPutsItsWorkBackFirst) {
    make({"top/", "top/a/", "top/b/", "top/c/", "top/a/x.txt", "top/b/y.txt", "top/c/z.txt"});
    // Stopped while the listing of "top" runs.
    engine.stopWhen = [this] { return engine.scanNumberReads >= 1; };
    // The engine counts a read for each directory started, so the condition turns true with "top"
    // itself, which must come back with its flags unchanged.
    folder->scanChangedFolder(scanner.get(), {kFolder, "top", false, true});
    ASSERT_EQ(1u, engine.scans.size());
    EXPECT_EQ("top", engine.scans[0].path);
    EXPECT_TRUE(engine.scans[0].userRequest);
    EXPECT_FALSE(engine.scans[0].pinning);

    // Stopped in the first sub-directory: it, then the two not reached.
    engine.scans.clear();
    // Without this reset the count left from the first stop would end the scan in "top" again,
    // before its sub-directories are reached.
    engine.scanNumberReads = 0;
    engine.stopWhen = [this] { return engine.scanNumberReads >= 2; };
    folder->scanChangedFolder(scanner.get(), {kFolder, "top", false, false});
    // A set, because the order of the sub-directories depends on the disk's listing; the size
    // check below catches a duplicate that the set would hide.
    std::set<std::string> requeued;
    for (const auto& item : engine.scans) requeued.insert(item.path);
    EXPECT_EQ((std::set<std::string>{"top/a", "top/b", "top/c"}), requeued);
    EXPECT_EQ(3u, engine.scans.size());
    // This counter is not reset between the stops: one push to the front for "top" and three for
    // the sub-directories make 4, so nothing was queued at the back.
    EXPECT_EQ(4, engine.queueStops);
    EXPECT_TRUE(live().empty());

    // Let run, the sub-tree is recorded.
    engine.stopWhen = nullptr;
    folder->scanChangedFolder(scanner.get(), {kFolder, "top", false, false});
    // "top" itself gets no row: the scan records what lies below the folder it is given.
    EXPECT_EQ((std::vector<std::string>{"top/a", "top/b", "top/c", "top/a/x.txt", "top/b/y.txt", "top/c/z.txt"}),
              live());
}

TEST_F(FolderScanTest, UpdatingOneFileGivesOneNewVersion) {
    make({"a.txt", "b.txt"});
    ASSERT_TRUE(fullScan());
    const std::vector<std::string> others = rows("gvsn_version", "name = 'b.txt'");
    const long long top = storedMaxVersion();
    std::ofstream(full("a.txt"), std::ios::app) << "!";
    EXPECT_TRUE(folder->folderLocalFileSystemUpdateFile("a.txt", writer.get()));
    // Exactly one version is used, so the new one directly follows the highest stored before.
    EXPECT_EQ(top + 1, gvsn("", "a.txt"));
    EXPECT_TRUE(known(top + 1));
    EXPECT_EQ(others, rows("gvsn_version", "name = 'b.txt'"));
    // The file has not changed since the last call, so there is nothing to record and the answer
    // is false, as it is for a missing file.
    EXPECT_FALSE(folder->folderLocalFileSystemUpdateFile("a.txt", writer.get()));
    EXPECT_FALSE(folder->folderLocalFileSystemUpdateFile("missing.txt", writer.get()));
}

// Names that differ only in letter case on a case-sensitive folder.
TEST_F(FolderScanTest, CaseConflictKeepsTheRecordedItemAndWarnsOncePerScan) {
    make({"Report.txt"});
    ASSERT_TRUE(fullScan());
    const std::vector<std::string> recorded = snapshot();
    make({"report.txt"});
    // The capture is made anew for each scan, so the warning must come once in both, and neither
    // may touch the recorded row.
    for (int scan = 0; scan < 2; ++scan) {
        TraceCapture capture(DLOG_WARNING);
        ASSERT_TRUE(fullScan());
        EXPECT_EQ(1, occurrences(capture.captured(), "Case conflict in folder 1: report.txt is not synced"));
        EXPECT_EQ(recorded, snapshot());
    }
    const std::string oldGuid = rows("guid_version", "name = 'Report.txt'").front();
    ASSERT_EQ(0, ::unlink(full("Report.txt").c_str()));
    // With the recorded file gone the conflict is over: its row becomes a tombstone and the other
    // file is recorded as a new item with a guid of its own.
    ASSERT_TRUE(fullScan());
    EXPECT_EQ((std::vector<std::string>{"/Report.txt"}), tombstones());
    EXPECT_EQ((std::vector<std::string>{"/report.txt"}), live());
    // Two rows now differ only in case; the binary comparison keeps the tombstone from being
    // picked.
    EXPECT_NE(oldGuid, rows("guid_version", "name = 'report.txt' COLLATE BINARY").front());
}

}  // namespace
