// A transaction's restore driver against the test portal: rows of the
// restore caches land below the target with their folders' attributes;
// hostile rows, links on the way and a target that leaves the share touch
// nothing outside it; a volume whose row failed does not stop the next.
#include "common/FSUtils.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/FileSync.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "tests/fileSync/PortalDocsFiles.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

constexpr int kFolderId = 9;
const std::string kKey(32, '\x3c');

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::string attributes(int type, unsigned mode, long long mtime, long long size) {
    FSUtils::FileInfo info;
    info.type = static_cast<FSUtils::fileType>(type);
    info.mode = mode;
    info.uid = 0;
    info.gid = 0;
    info.writeTime = mtime;
    info.size = size;
    return CloudUtils::toString(info, "row", false);
}

class CloudTransactionRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        link = std::make_unique<PortalLink>(port, portal.caFile(), "5.0.0");
        sync = std::make_unique<FileSync>(&link->client(), link->factory(), 0, nullptr, false);
        folder.init(kFolderId, false, false, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
        putDocsFile(portal, kFolderId, kKey, "a", {{"content of a"}});
        share = temp.path() + "/share";
        other = temp.path() + "/other";
        canary = temp.path() + "/canary";
        for (const std::string& dir : {share, other, canary, temp.path() + "/caches1", temp.path() + "/caches2"})
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((share + "/real").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("real", (share + "/inside").c_str()));
        ASSERT_EQ(0, ::symlink(canary.c_str(), (share + "/lnk").c_str()));
        cache1 = std::make_unique<CloudCacheDB>(temp.path() + "/caches1", "cloudCache.db.restore", true);
        cache2 = std::make_unique<CloudCacheDB>(temp.path() + "/caches2", "cloudCache.db.restore", true);
    }
    void TearDown() override {
        sync->waitForThreads();
        sync.reset();
        link.reset();
    }
    void row(CloudCacheDB& cache, const std::string& path, const std::string& name, int type,
             long long size = 12, unsigned mode = 0640) {
        cache.insertFileCloudData(path, name, type, attributes(type, mode, 1400000000, size), "md5", size);
    }
    // Restores both caches ("Docs" on v1, "Other" on v2) to root.
    int restore(const std::string& root) {
        for (CloudCacheDB* cache : {cache1.get(), cache2.get()}) {
            cache->createLocalFilesTable();
            cache->createIndexes(false);
        }
        ShareMap shares;
        shares["Docs"].mSharePath = share;
        shares["Docs"].mVolumeName = "v1";
        shares["Other"].mSharePath = other;
        shares["Other"].mVolumeName = "v2";
        VolumeMap volumes{{"v1", share}, {"v2", other}};
        CloudCacheMap caches{{"v1", cache1.get()}, {"v2", cache2.get()}};
        CloudTransaction transaction(nullptr, TransactionShares{shares, volumes, &caches, true},
                                     SelectionTrees{DataSet::NullDataSet, DataSet::NullDataSet}, nullptr, nullptr,
                                     false, false, &link->client());
        transaction.setSnapshotId("1");
        return transaction.getFilesFromCloud(&folder, sync.get(), nullptr, &skipped, &failed, OVERWRITE_ALWAYS, root,
                                             "", 2);
    }
    static std::string read(const std::string& path) {
        std::string out;
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return "<missing>";
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
        std::fclose(file);
        return out;
    }

    TestPortal portal;
    int port = portal.listen(TestPortal::Cert::Good);
    std::unique_ptr<PortalLink> link;
    std::unique_ptr<FileSync> sync;
    CloudFolder folder;
    TempDir temp;
    std::string share, other, canary;
    std::unique_ptr<CloudCacheDB> cache1, cache2;
    int skipped = 0;
    int failed = 0;
};

TEST_F(CloudTransactionRestoreTest, RowsLandBelowTheTargetAndHostileOnesNowhere) {
    row(*cache1, "", "Docs", FSUtils::DIR_TYPE, 0, 0755);
    row(*cache1, "Docs", "sub", FSUtils::DIR_TYPE, 0, 0750);
    row(*cache1, "Docs", "a", FSUtils::FILE_TYPE);
    row(*cache1, "Docs/..", "x", FSUtils::FILE_TYPE);
    row(*cache1, "Docs/sub/../../..", "f", FSUtils::DIR_TYPE);
    row(*cache1, "Docs", "..", FSUtils::DIR_TYPE);
    // Below the target, "lnk" is a link out of the share: never followed.
    row(*cache1, "Docs/lnk", "f", FSUtils::DIR_TYPE);
    row(*cache1, "Docs/lnk", "g", FSUtils::FILE_TYPE);
    const std::string target = share + "/real/restored";
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
    ASSERT_EQ(0, ::symlink(canary.c_str(), (target + "/lnk").c_str()));
    // The target goes through the link "inside", which stays in the share.
    EXPECT_EQ(0, restore("Docs/inside/restored"));
    EXPECT_EQ("content of a", read(target + "/a"));
    struct stat info;
    ASSERT_EQ(0, ::stat((target + "/sub").c_str(), &info));
    EXPECT_EQ(0750u, info.st_mode & 07777);
    EXPECT_EQ(1400000000, info.st_mtime);
    ASSERT_EQ(0, ::stat(target.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
    EXPECT_EQ(4, failed);
    EXPECT_EQ(1, skipped);
    EXPECT_FALSE(exists(share + "/real/x"));
    EXPECT_FALSE(exists(temp.path() + "/x"));
    EXPECT_FALSE(exists(temp.path() + "/f"));

    // A target whose existing part leads out of the share restores nothing.
    failed = 0;
    skipped = 0;
    EXPECT_EQ(0, restore("Docs/lnk/deeper"));
    EXPECT_EQ(8, failed);
    EXPECT_FALSE(exists(canary + "/f"));
    EXPECT_FALSE(exists(canary + "/g"));
    EXPECT_FALSE(exists(canary + "/a"));
    EXPECT_FALSE(exists(canary + "/deeper"));
    EXPECT_FALSE(exists(canary + "/sub"));
}

TEST_F(CloudTransactionRestoreTest, AFailedRowOnOneVolumeLeavesTheNextVolumeRestored) {
    portal.command({{"cmd", "cloudfs_put_file"},
                    {"folder", kFolderId},
                    {"key", StringUtils::hexEncode(kKey.data(), static_cast<unsigned>(kKey.size()))},
                    {"path", "Other"},
                    {"name", "b"},
                    {"attributes", "Size=0\n"},
                    {"maps", JsonValue::Array{JsonValue::Array{
                                 StringUtils::hexEncode("content of b", 12)}}}});
    // In place, the link in the share blocks the first volume's file.
    row(*cache1, "Docs/lnk", "a", FSUtils::FILE_TYPE);
    row(*cache2, "Other", "b", FSUtils::FILE_TYPE);
    EXPECT_EQ(0, restore("/"));
    EXPECT_EQ("content of b", read(other + "/b"));
    EXPECT_EQ(1, skipped);
    EXPECT_FALSE(exists(canary + "/a"));
}

}  // namespace
