// The deleted-file check beside the scan: rows it keeps, rows it hands to
// the download side, the knowledge failures of files near 4 GiB, when it
// saves the knowledge, and where a partial check ends.
#include "tests/libcloudBackup/FolderScanSupport.h"

#include "fileSync/CloudUtils.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace foldertest;

namespace {

class FolderDeletedCheckTest : public FolderScanFixture {
protected:
    void check(const std::string& startPath, bool isFullScan, bool fix4GbFiles = false) {
        folder->removeDeletedFilesWithIterator(scanner.get(), startPath, isFullScan, fix4GbFiles);
    }
    std::string storedKnowledge() {
        SqliteStatement query(writer->db(),
                              "SELECT hex(versionsVector) || '/' || hex(exceptionsVector) FROM syncKnowledge;");
        return query.step() ? query.columnText(0) : std::string();
    }
};

TEST_F(FolderDeletedCheckTest, FileUnderAStubDirectoryIsKept) {
    ASSERT_EQ(0, FSUtils::createStubDir(full("stubdir").c_str()));
    ASSERT_TRUE(writer->insertFileToLocalSync(
        kFolder,
        {"", "stubdir", FSUtils::getFileUniqueID(full("stubdir").c_str()), synccachetest::kFolderAttr, false, 100},
        FILE_SYNC_PENDING, false, false));
    FileUniqueId rootId;
    ASSERT_EQ(FSUtils::ITEM_PRESENT, FSUtils::getItemPresence(root.c_str(), &rootId));
    ASSERT_TRUE(
        writer->insertFileToLocalSync(kFolder,
                                      {"stubdir", "f.txt", FileUniqueId(99, rootId.getFsId(), rootId.getFsIdLength()),
                                       synccachetest::kFileAttr, false, 100},
                                      FILE_SYNC_PENDING, false, false));
    check("", true);
    EXPECT_EQ((std::vector<std::string>{"/stubdir", "stubdir/f.txt"}), live());
}

TEST_F(FolderDeletedCheckTest, RowWithoutIdentityIsQueuedForDownload) {
    make({"here.txt"});
    writer->insertToFilesTable(kFolder, FileGuid("portal", 7), FileGuid("portal", 7),
                               {"", "remote.txt", FileUniqueId::ZERO_UNIQUE_ID, synccachetest::kFileAttr, false, 100},
                               FILE_SYNC_PENDING, false);
    ASSERT_TRUE(fullScan());
    EXPECT_EQ((std::vector<std::string>{"remote.txt"}), engine.downloads);
    EXPECT_EQ((std::vector<std::string>{"/here.txt", "/remote.txt"}), live());
}

TEST_F(FolderDeletedCheckTest, FilesOfFourGibAreSentAgain) {
    for (const auto& sized : {std::make_pair("exact.bin", 4294967296LL), std::make_pair("below.bin", 4294967295LL)}) {
        std::ofstream(full(sized.first)).close();
        ASSERT_EQ(0, ::truncate(full(sized.first).c_str(), sized.second));
    }
    ASSERT_TRUE(fullScan());
    const long long exact = gvsn("", "exact.bin");
    const long long below = gvsn("", "below.bin");
    ASSERT_TRUE(known(exact));
    ASSERT_TRUE(fullScan(true));
    ExceptionsTypes::ExceptionType type = static_cast<ExceptionsTypes::ExceptionType>(9);
    EXPECT_TRUE(folder->getSyncKnowledge(reader.get())->getExceptions().isExists(info.getDeviceUuid(), exact, type));
    EXPECT_EQ(0, static_cast<int>(type));
    EXPECT_FALSE(folder->getSyncKnowledge(reader.get())->getExceptions().isExists(info.getDeviceUuid(), below));
    EXPECT_TRUE(known(below));
}

TEST_F(FolderDeletedCheckTest, KnowledgeIsSavedAfterTheThousandAndFirstChangedRow) {
    std::vector<std::string> files;
    for (int i = 0; i < 1005; ++i) files.push_back("f" + std::to_string(i));
    make(files);
    ASSERT_TRUE(fullScan());
    const std::string afterScan = storedKnowledge();
    run("rm -rf " + root + "/*");
    // Stops at the first step after the knowledge reached the cache.
    engine.stopWhen = [&] { return storedKnowledge() != afterScan; };
    check("", true);
    EXPECT_EQ(1001u, tombstones().size());
    for (const std::string& version : rows("gvsn_version", "deleted = 'true'"))
        EXPECT_TRUE(known(std::stoll(version)));
}

TEST_F(FolderDeletedCheckTest, PartialCheckNeverClimbsAboveItsStart) {
    make({"a/", "a/x.txt", "a/in/", "a/in/y.txt", "b/", "b/z.txt", "top.txt"});
    ASSERT_TRUE(fullScan());
    run("rm -rf " + full("a/x.txt") + " " + full("a/in") + " " + full("b/z.txt") + " " + full("top.txt"));
    engine.checkedForDelete = 0;
    check("a", false);
    EXPECT_EQ((std::vector<std::string>{"a/in", "a/x.txt", "a/in/y.txt"}), tombstones());
    EXPECT_EQ(0, engine.checkedForDelete);
}

// A folder with more rows than the check reads at a time: items gone from
// every part of it, next to page ends and around a sub-folder the check
// enters half way, all become tombstones, and nothing else does.
TEST_F(FolderDeletedCheckTest, EveryRowOfALargeFolderIsChecked) {
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "big/f%04d", i);
        return std::string(text);
    };
    std::vector<std::string> items{"big/", name(300) + "d/", name(300) + "d/inner.txt", name(300) + "d/kept.txt"};
    for (int i = 0; i < 600; ++i) items.push_back(name(i));
    make(items);
    ASSERT_TRUE(fullScan());
    ASSERT_TRUE(tombstones().empty());
    std::vector<std::string> gone;
    for (int i : {0, 254, 255, 256, 257, 299, 301, 511, 512, 599}) gone.push_back(name(i));
    gone.push_back(name(300) + "d/inner.txt");
    for (const std::string& item : gone) ASSERT_EQ(0, ::unlink(full(item).c_str())) << item;
    const size_t liveBefore = live().size();
    check("", true);
    std::vector<std::string> expected = gone;
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = tombstones();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(expected, found);
    EXPECT_EQ(liveBefore - gone.size(), live().size());
}

// Rows of items still on disk are read for their type alone: folders of
// both attribute layouts are still entered, the items gone below them
// become tombstones, and no row of a present item changes.
class ListedFoldersTest : public FolderDeletedCheckTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ListedFoldersTest, AreEnteredAndOnlyGoneItemsChange) {
    folder->setExtendedAttributesEnabled(GetParam());
    make({"a/", "a/b/", "a/b/gone.txt", "a/b/kept.txt", "a/c/", "a/c/d/", "a/c/d/x.txt", "a/kept.txt", "top.txt", "z/",
          "z/gone.txt"});
    ASSERT_TRUE(fullScan());
    ASSERT_TRUE(tombstones().empty());
    run("rm -rf " + full("a/b/gone.txt") + " " + full("a/c/d") + " " + full("z/gone.txt"));
    const char* const columns = "path, name, deleted, gvsn_version, inode, attr, synced";
    const std::vector<std::string> kept =
        rows(columns, "deleted = 'false' AND path || '/' || name NOT IN ('a/b/gone.txt', 'a/c/d', 'a/c/d/x.txt', "
                      "'z/gone.txt')");
    check("", true);
    std::vector<std::string> found = tombstones();
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{"a/b/gone.txt", "a/c/d", "a/c/d/x.txt", "z/gone.txt"}), found);
    EXPECT_EQ(kept, rows(columns, "deleted = 'false'"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ListedFoldersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& layout) {
                             return layout.param ? "WithAttributes" : "Plain";
                         });

}  // namespace
