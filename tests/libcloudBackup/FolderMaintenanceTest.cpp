// The repair passes of a synced folder: duplicate rows, stored cloud
// names and the removal of conflict copies.
#include "tests/libcloudBackup/FolderScanSupport.h"

#include "common/AuthZAccess.h"
#include "common/FileXattrs.h"
#include "common/LocalFilesIterator.h"
#include "fileSync/CloudUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace foldertest;

namespace {

class FolderMaintenanceTest : public FolderScanFixture {
protected:
    // A second live row at the place of (path, name) under another name
    // spelling and GUID, as older agents left them.
    void duplicate(const std::string& path, const std::string& name, const std::string& otherName, long long inode) {
        SqliteStatement::execute(writer->db(), "CREATE TEMP TABLE copy AS SELECT * FROM files WHERE path = '" + path +
                                                   "' AND name = '" + name + "' COLLATE BINARY;");
        SqliteStatement::execute(writer->db(), "UPDATE copy SET name = '" + otherName +
                                                   "', guid_version = guid_version + 5000, gvsn_version = "
                                                   "gvsn_version + 5000, inode = " + std::to_string(inode) + ";");
        SqliteStatement::execute(writer->db(), "INSERT INTO files SELECT * FROM copy; DROP TABLE copy;");
        ASSERT_EQ(2u, rows("name", "deleted = 'false' AND path = '" + path + "' AND name = '" + name + "'").size());
    }
    void checkDuplicates() { folder->checkDuplicateFiles(reader.get(), writer.get()); }
};

TEST_F(FolderMaintenanceTest, CaseInsensitiveDuplicatesBecomeOneFreshRow) {
    makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_INSENSITIVE));
    folder->getStatus().setStatus(0);
    make({"Dup.txt"});
    ASSERT_TRUE(fullScan());
    duplicate("", "Dup.txt", "dup.txt", 4242);
    const std::vector<std::string> guids = rows("guid_version", "deleted = 'false'");
    checkDuplicates();
    EXPECT_EQ((std::vector<std::string>{"/Dup.txt", "/dup.txt"}), tombstones());
    EXPECT_EQ((std::vector<std::string>{"/Dup.txt"}), live());
    const std::string fresh = rows("guid_version", "deleted = 'false'").front();
    EXPECT_EQ(guids.end(), std::find(guids.begin(), guids.end(), fresh));
    EXPECT_EQ(std::to_string(FSUtils::getFileUniqueID(full("Dup.txt").c_str()).inode),
              rows("inode", "deleted = 'false'").front());
    EXPECT_TRUE(known(storedMaxVersion()));
}

TEST_F(FolderMaintenanceTest, DuplicatesOfAGoneItemLeaveOnlyTombstones) {
    make({"Gone.txt"});
    ASSERT_TRUE(fullScan());
    duplicate("", "Gone.txt", "gone.txt", 4243);
    run("rm " + full("Gone.txt"));
    checkDuplicates();
    EXPECT_EQ((std::vector<std::string>{"/Gone.txt", "/gone.txt"}), tombstones());
    EXPECT_TRUE(live().empty());
}

TEST_F(FolderMaintenanceTest, UnreadableOrSeparateItemsAreNotDuplicates) {
    make({"loop/", "loop/Dup.txt", "Report.txt", "report.txt"});
    ASSERT_TRUE(fullScan());
    // report.txt is not recorded on this case-sensitive folder: give it
    // the row an older agent would have.
    duplicate("", "Report.txt", "report.txt",
              static_cast<long long>(FSUtils::getFileUniqueID(full("report.txt").c_str()).inode));
    duplicate("loop", "Dup.txt", "dup.txt", 4244);
    run("rm -rf " + full("loop"));
    ASSERT_EQ(0, ::symlink("loop", full("loop").c_str()));
    const std::vector<std::string> before = snapshot();
    checkDuplicates();
    EXPECT_EQ(before, snapshot());
}

TEST_F(FolderMaintenanceTest, CloudNameIsStoredOnComposedNamesOnly) {
    const std::string composed = "caf\xc3\xa9.txt";
    const std::string decomposed = "cafe\xcc\x81-d.txt";
    make({"dir/", "dir/" + composed, decomposed, "plain.txt"});
    ASSERT_TRUE(fullScan());
    const std::string attribute = "user.zovra.cloud.name";
    ASSERT_EQ(0, FileXattrs::set_xattr(full(decomposed).c_str(), attribute.c_str(), "old", 3));
    folder->setMacCloudName(reader.get());
    std::string value;
    ASSERT_GT(FileXattrs::get_xattr_data(full("dir/" + composed).c_str(), attribute.c_str(), value, true), -1);
    EXPECT_EQ(composed, value);
    EXPECT_EQ(-1, FileXattrs::get_xattr_data(full(decomposed).c_str(), attribute.c_str(), value, true));
    EXPECT_EQ(-1, FileXattrs::get_xattr_data(full("plain.txt").c_str(), attribute.c_str(), value, true));
}

TEST_F(FolderMaintenanceTest, ConflictCopiesGoByTheirWholeFileName) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Report Conflict On 2020_01_31 10_20_30.txt", true},
        {"Report Conflict On 2020_01_31 10_20_30-2.txt", true},
        {"sub/Notes Conflict On 2021_12_01 00_00_00", true},
        {"Report Conflict On 2020_01_31.txt", false},
        {"X Conflict On 2020_01_31 10_20_30 draft.txt", false},
        {"Old Conflict On 2020_01_31 10_20_30.d/inner.txt", false},
        {"Report.txt", false},
    };
    make({"sub/", "Old Conflict On 2020_01_31 10_20_30.d/"});
    for (const auto& item : cases) make({item.first});
    // Removal runs with the signed-in user's rights.
    AuthZAccess::instance()->setAuthzClientContext("root");
    LocalFS fileSystem(root, false);
    std::unique_ptr<LocalFilesIterator> listing(fileSystem.list(std::string(), nullptr, false));
    folder->deleteConflictFiles(listing.get());
    AuthZAccess::instance()->setAuthzClientContext("");
    for (const auto& item : cases)
        EXPECT_EQ(item.second, !FSUtils::fileExists(full(item.first).c_str())) << item.first;
    EXPECT_TRUE(FSUtils::fileExists(full("Old Conflict On 2020_01_31 10_20_30.d").c_str()));
}

}  // namespace
