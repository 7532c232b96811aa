// A transaction's restore driver against the test portal: rows of the
// restore caches land below the target with their folders' attributes;
// hostile rows, links on the way and a target that leaves the share touch
// nothing outside it; a volume whose row failed does not stop the next.
// Many small files come back byte for byte with each map list and map file
// asked for once; a file whose chunk or map file was tampered with fails
// alone and is counted; a stop in the middle ends the pass and leaves the
// link fit for the next one.
#include "common/FSUtils.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/FileSync.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "tests/fileSync/PortalDocsFiles.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/support/FolderNames.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <memory>
#include <set>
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

// Stops the pass once stopAfter files have ended (never while negative).
class StoppingProgress : public SyncProgCallback {
public:
    explicit StoppingProgress(int stopAfter) : mStopAfter(stopAfter) {}
    void fileEnded(const std::string&, const std::string&, const std::string&, const tDateTime&, eRSSyncStatus,
                   const std::string&, const FileSyncStatistics&, const bool&) override {
        ++mEnded;
    }
    eRSSyncStatus getSyncStatus() override {
        return mStopAfter >= 0 && mEnded >= mStopAfter ? RS_SYNC_CANCELLED : RS_SYNC_OK;
    }
    int ended() const { return mEnded; }

private:
    const int mStopAfter;
    std::atomic<int> mEnded{0};
};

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
    // Stores one file of one chunk as an upload would, so that the rows
    // naming it mirror the portal's listing; the portal's answer (chunk ids,
    // map names).
    JsonValue onPortal(const std::string& path, const std::string& name, const std::string& content) {
        return portal.command({{"cmd", "cloudfs_put_file"},
                               {"folder", kFolderId},
                               {"key", StringUtils::hexEncode(kKey.data(), static_cast<unsigned>(kKey.size()))},
                               {"path", path},
                               {"name", name},
                               {"attributes", "Size=0\n"},
                               {"maps", JsonValue::Array{JsonValue::Array{StringUtils::hexEncode(
                                            content.data(), static_cast<unsigned>(content.size()))}}}});
    }
    // count files "f0".. in "Docs" of distinct contents and sizes, on the
    // portal and in the first cache; their contents.
    std::vector<std::string> manySmallFiles(int count) {
        std::vector<std::string> contents;
        for (int i = 0; i < count; ++i) {
            std::string content;
            while (content.size() < static_cast<size_t>(100 + 37 * i % 3000)) content += "file " + std::to_string(i) + ";";
            onPortal("Docs", "f" + std::to_string(i), content);
            row(*cache1, "Docs", "f" + std::to_string(i), FSUtils::FILE_TYPE, static_cast<long long>(content.size()));
            contents.push_back(content);
        }
        return contents;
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
        return transaction.getFilesFromCloud(&folder, sync.get(), progress, &skipped, &failed,
                                             RestoreDestination{root, "", OVERWRITE_ALWAYS}, 2);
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
    SyncProgCallback* progress = nullptr;
};

TEST_F(CloudTransactionRestoreTest, RowsLandBelowTheTargetAndHostileOnesNowhere) {
    onPortal("Docs/lnk", "g", "content of g");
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
    onPortal("Other", "b", "content of b");
    onPortal("Docs/lnk", "a", "content of a");
    // In place, the link in the share blocks the first volume's file.
    row(*cache1, "Docs/lnk", "a", FSUtils::FILE_TYPE);
    row(*cache2, "Other", "b", FSUtils::FILE_TYPE);
    EXPECT_EQ(0, restore("/"));
    EXPECT_EQ("content of b", read(other + "/b"));
    EXPECT_EQ(1, skipped);
    EXPECT_FALSE(exists(canary + "/a"));
}

// The read-ahead's requests wait in the connection's buffer until a step
// has asked for all it needs; the last ones of a restore (a lone file, a
// file alone in the last batch) still go out and are answered, and more
// files than one read-ahead batch (the client's request window of 100) come
// back through full batches and a last short one: each map and chunk asked
// once.
class RestoreLastRequestTest : public CloudTransactionRestoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestoreLastRequestTest, TheLastFilesRequestsAreSentAndAnswered) {
    const std::vector<std::string> contents = manySmallFiles(GetParam());
    portal.command({{"cmd", "cloudfs_block_gets"}, {"folder", kFolderId}, {"reset", true}});
    EXPECT_EQ(0, restore("/"));
    EXPECT_EQ(0, failed);
    EXPECT_EQ(0, skipped);
    for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(contents[i], read(share + "/f" + std::to_string(i))) << i;
    const JsonValue gets = portal.command({{"cmd", "cloudfs_block_gets"}, {"folder", kFolderId}});
    size_t lists = 0;
    for (const auto& entry : gets["versions"].asObject()) lists += entry.second.asInt();
    EXPECT_EQ(contents.size(), lists);
    EXPECT_EQ(contents.size(), gets["maps"].asObject().size());
    for (const auto& entry : gets["maps"].asObject()) EXPECT_EQ(1, entry.second.asInt()) << entry.first;
    EXPECT_EQ(contents.size(), gets["chunks"].asObject().size());
    for (const auto& entry : gets["chunks"].asObject()) EXPECT_EQ(1, entry.second.asInt()) << entry.first;
}

INSTANTIATE_TEST_SUITE_P(LoneAfterAFullBatchAndManyBatches, RestoreLastRequestTest,
                         ::testing::Values(1, CloudFS::kDefaultMaxBufferedRequests + 1, 250));

// A tampered chunk is caught by the download's check of its id, a tampered
// map file by the check of its name, whether it was read ahead or not.
TEST_F(CloudTransactionRestoreTest, AFileWhoseChunkOrMapWasTamperedWithFailsAloneAndIsCounted) {
    const std::vector<std::string> contents = manySmallFiles(150);
    const JsonValue badChunk = onPortal("Docs", "f7", "bytes that will not match");
    const JsonValue badMap = onPortal("Docs", "f120", "a map that will not match");
    portal.command({{"cmd", "cloudfs_tamper"}, {"folder", kFolderId}, {"kind", "chunk"},
                    {"chunk_id", badChunk["chunk_ids"].asArray().at(0).asString()}});
    portal.command({{"cmd", "cloudfs_tamper"}, {"folder", kFolderId}, {"kind", "map"},
                    {"map_name", badMap["maps"].asArray().at(0).asString()}});
    EXPECT_EQ(0, restore("/"));
    EXPECT_EQ(0, failed);
    EXPECT_EQ(2, skipped);
    EXPECT_FALSE(exists(share + "/f7"));
    EXPECT_FALSE(exists(share + "/f120"));
    for (size_t i = 0; i < contents.size(); ++i) {
        if (i == 7 || i == 120) continue;
        EXPECT_EQ(contents[i], read(share + "/f" + std::to_string(i))) << i;
    }
}

TEST_F(CloudTransactionRestoreTest, AStopInTheMiddleEndsThePassAndTheNextPassRestoresEverything) {
    const std::vector<std::string> contents = manySmallFiles(250);
    StoppingProgress stopping(30);
    progress = &stopping;
    EXPECT_EQ(static_cast<int>(RS_SYNC_CANCELLED), restore("/"));
    EXPECT_LT(stopping.ended(), 250);
    // Only whole files, each under its own name: no temporary file stays.
    std::set<std::string> expected;
    for (size_t i = 0; i < contents.size(); ++i) expected.insert("f" + std::to_string(i));
    for (const std::string& name : namesIn(share)) {
        if (name == "real" || name == "inside" || name == "lnk") continue;
        ASSERT_EQ(1u, expected.count(name)) << name;
        const size_t i = std::stoul(name.substr(1));
        EXPECT_EQ(contents[i], read(share + "/" + name)) << name;
    }

    StoppingProgress never(-1);
    progress = &never;
    skipped = 0;
    EXPECT_EQ(0, restore("/"));
    EXPECT_EQ(0, skipped);
    for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(contents[i], read(share + "/f" + std::to_string(i))) << i;
}

}  // namespace
