// The backup transaction's set-up (share maps, work folders, records built
// from cloud paths) and the scan's walk of a share: its order, which is the
// cloud cache's row order, and its selection.
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include "common/LocalFS.h"
#include "common/Paths.h"
#include "common/SystemLocalFS.h"
#include "fileSync/CloudFile.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/CloudTransactionFileSystemIterator.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>

using namespace selection_tree;

namespace {

// The path goes to the shell inside single quotes, so it may hold spaces but no single quote. With
// -p, missing parents are made and an existing folder is accepted, so tests may call this again
// for the same path. A failed ASSERT leaves just this helper: the calling test goes on with the
// failure recorded.
void mkdirs(const std::string& path) { ASSERT_EQ(0, ::system(("mkdir -p '" + path + "'").c_str())); }

// Replaces any earlier content with exactly `size` bytes, which lets a test check a file's size.
// The parent folder must exist: a stream that can't open writes nothing and raises no error here.
void writeBytes(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
}

// ---- Set-up of the share maps and records

TEST(CloudTransactionSetupTest, WorkFoldersAndUnresolvedShares) {
    TempDir temp;
    CloudCacheDB cache(temp.path(), "cloudCache.db", false);
    // The key "vol" is what the second field of a share's ShareData refers to. The map holds a
    // plain pointer, so the cache has to outlive the map's users.
    CloudCacheMap caches{{"vol", &cache}};
    ShareMap shares;
    shares["Data"] = ShareData{"C:/Data", "vol"};
    shares["Colons"] = ShareData{"::", "vol"};
    // No cache is registered as "novol", so this share ends up among the unresolved ones and its
    // lookup gives null.
    shares["Lost"] = ShareData{"/x", "novol"};
    CloudTransaction t(TransactionShares{shares, VolumeMap{}, &caches, false}, SelectionTrees{DataSet(), DataSet()},
                       nullptr, nullptr, false, false, "", false, false);
    // With these flags the work folder lies beside the cache: the cache's folder, then .workDir,
    // then the share's path without its colon, so "C:/Data" becomes ".workDir/C/Data". A path of
    // colons alone, "::", leaves nothing to append and gives .workDir itself. The names asked for
    // differ in case from the registered "Data" and "Colons", as the lookup ignores case.
    EXPECT_EQ(temp.path() + "/.workDir/C/Data", t.getLocalFSByCloudName("data")->mWorkFS->getLocalFSPath());
    EXPECT_EQ(temp.path() + "/.workDir", t.getLocalFSByCloudName("COLONS")->mWorkFS->getLocalFSPath());
    EXPECT_EQ(&cache, t.getLocalFSByCloudName("Data")->mCloudCache);
    EXPECT_EQ(nullptr, t.getLocalFSByCloudName("Lost"));
    EXPECT_EQ(1u, t.unresolvedShares().count("lost"));
    // No cache for the device's configuration: no pseudo-share.
    Paths::setOverride(PathId::DeviceConfigCacheDir, temp / "devconf");
    // With this transaction's flags mWorkFS is the share's own path, "C:/Data", instead of a
    // folder under .workDir.
    CloudTransaction withConfig(TransactionShares{shares, VolumeMap{}, &caches, true},
                                SelectionTrees{DataSet(), DataSet()}, nullptr, nullptr, false, true, temp / "db.xml",
                                false, false);
    EXPECT_EQ("C:/Data", withConfig.getLocalFSByCloudName("Data")->mWorkFS->getLocalFSPath());
    EXPECT_EQ(nullptr, withConfig.getLocalFSByCloudName(CloudTransaction::kDeviceConfiguration));
    // Nothing in the test creates "devconf", so the constructor did, even though the pseudo-share
    // was then left out for want of a cache.
    EXPECT_TRUE(FSUtils::fileExists((temp / "devconf").c_str()));
    // The override is set through a static call and would otherwise outlast this test, pointing at
    // a temporary folder that is gone.
    Paths::clearOverrides();

    // Runs without caches find the work folder on the share's volume.
    shares.erase("Lost");
    shares["Ext"] = ShareData{"Photos", "Ext"};
    // This constructor takes the work folder from VolumeMap: "Ext" maps to "/Volumes/Ext", to
    // which "/.zovra/.workDir" and the share's path "Photos" are added. "Data" and "Colons" name
    // the volume "vol", which VolumeMap lacks, so both are unresolved although `caches` has that
    // key. The caches passed in are not taken over.
    CloudTransaction seeding(nullptr, TransactionShares{shares, VolumeMap{{"Ext", "/Volumes/Ext"}}, &caches, false},
                             SelectionTrees{DataSet(), DataSet()}, nullptr, nullptr, true, false, nullptr);
    EXPECT_EQ("/Volumes/Ext/.zovra/.workDir/Photos", seeding.getLocalFSByCloudName("ext")->mWorkFS->getLocalFSPath());
    EXPECT_EQ(nullptr, seeding.getLocalFSByCloudName("ext")->mCloudCache);
    EXPECT_EQ(2u, seeding.unresolvedShares().size());
    EXPECT_TRUE(seeding.getCloudCaches().empty());
}

TEST(CloudTransactionSetupTest, CloudPathsBecomeRecords) {
    TempDir temp;
    ASSERT_EQ(0, ::mkdir((temp / "Docs").c_str(), 0755));
    // A folder named like its share tells the two apart: the share itself has an empty parent
    // path, the inner folder has the parent "Docs".
    ASSERT_EQ(0, ::mkdir((temp / "Docs/Docs").c_str(), 0755));
    temp.writeFile("Docs/a.txt", "12345");
    temp.writeFile("db.xml", "<db/>");
    CloudCacheDB cache(temp.path(), "cloudCache.db", false);
    CloudCacheDB configCache(temp / "Docs", "config.db", false);
    // The entry under kDeviceConfiguration is what makes the pseudo-share appear here; without it
    // the lookup would fail as in the test before.
    CloudCacheMap caches{{"vol", &cache}, {CloudTransaction::kDeviceConfiguration, &configCache}};
    ShareMap shares;
    shares["Docs"] = ShareData{temp / "Docs", "vol"};
    Paths::setOverride(PathId::DeviceConfigCacheDir, temp / "devconf");
    CloudTransaction t(TransactionShares{shares, VolumeMap{}, &caches, true}, SelectionTrees{DataSet(), DataSet()},
                       nullptr, nullptr, false, true, temp / "db.xml", false, false);
    // The override matters while the constructor runs. It is cleared before the ASSERTs in the
    // loop, which could end the test early and leave it set.
    Paths::clearOverrides();
    // `path` is the cloud path of the parent and `name` the last component, so "/Docs/a.txt"
    // splits into "Docs" and "a.txt" and loses its leading slash. For a line that is refused, the
    // remaining fields are not compared.
    struct Case {
        const char* line;
        bool ok;
        const char* path;
        const char* name;
        FSUtils::fileType type;
        long long size;
    } cases[] = {
        {"Docs", true, "", "Docs", FSUtils::DIR_TYPE, 0},
        {"Docs/Docs", true, "Docs", "Docs", FSUtils::DIR_TYPE, 0},
        {"/Docs/a.txt", true, "Docs", "a.txt", FSUtils::FILE_TYPE, 5},
        {"Device Configuration", true, "", "Device Configuration", FSUtils::DIR_TYPE, 0},
        {"Device Configuration/db.xml", true, "Device Configuration", "db.xml", FSUtils::FILE_TYPE, 5},
        {"Docs/missing", false, "", "", FSUtils::NO_INFO, 0},
        {"Other/x", false, "", "", FSUtils::NO_INFO, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CloudFile record;
        ASSERT_EQ(c.ok, t.createCloudFile(c.line, record, false));
        if (!c.ok) continue;
        EXPECT_EQ(c.path, record.mFullPath);
        EXPECT_EQ(c.name, record.mName);
        EXPECT_EQ(c.type, record.mFileInfo.type);
        EXPECT_EQ(c.size, record.mSize);
        // Folders need a non-empty checksum field too, not just files.
        EXPECT_FALSE(record.mMd5.empty());
    }
    // Deletions never read the disk.
    CloudFile gone;
    // The same path was refused above with the last argument false. With true the record is built
    // for a file that isn't on disk, and its size stays 0.
    EXPECT_TRUE(t.createCloudFile("Docs/missing", gone, true));
    EXPECT_EQ(0, gone.mSize);
}

// ---- The walker

class CloudTransactionWalkerTest : public ::testing::Test {
protected:
    CloudTransactionWalkerTest() {
        mkdirs(temp / "Docs");
        shares["Docs"] = ShareData{temp / "Docs", "vol"};
    }
    // `/` binds tighter than `+`, so the share folder is formed first and the relative path is
    // then appended as text.
    std::string local(const std::string& rel) const { return temp / "Docs" + "/" + rel; }
    // Selects the whole "Docs" share with no rules, so what a walk leaves out is left out by the
    // walker or by an exclude tree.
    static DataSet tree() { return dir("root", false, {dir("Docs", true)}); }

    // Must stay above the cache, whose initializer reads temp.path(). Members are destroyed in
    // reverse order, so the cache also goes before its folder does.
    TempDir temp;
    CloudCacheDB cache{temp.path(), "cloudCache.db", false};
    CloudCacheMap caches{{"vol", &cache}};
    ShareMap shares;
};

// Matches the share against both trees first, then steps the iterator until it returns false. The
// names collected are relative to the share, such as "x/z/1", in the order they were yielded.
std::vector<std::string> walk(CloudTransaction& t, const std::string& root, const std::string& share,
                              DataSet include, DataSet exclude = DataSet()) {
    BackupSetMatchResult result;
    BackupSetsMatcher::matchShare(share, include, exclude, &result);
    std::unique_ptr<CloudTransaction::FileSystemIterator> it(
        t.getFilesFromFileSystem(new LocalFS(root, false), share, new BackupSetMatchResult(result), nullptr, nullptr));
    std::vector<std::string> out;
    while (it->nextImpl()) out.push_back(it->getFile().getRelFileName());
    return out;
}

TEST_F(CloudTransactionWalkerTest, YieldsInCacheOrder) {
    // "dev" and ".Trash" at the top of the share and ".zovra" at a lower level must not be
    // yielded, while "sub/dev" must: the name "dev" is skipped at the top alone.
    for (const char* folder : {"x/z", "x-y", "dev", "sub/dev", "sub/.zovra", ".Trash"}) mkdirs(local(folder));
    // Written out of order on purpose of the check: "x/b" comes before "x/a", so creation order
    // can't pass for sorting.
    for (const char* file : {"x/z/1", "x/b", "x/a", "x-y/c", "top"}) writeBytes(local(file), 1);
    // The target "top" is relative to the link's own folder. The link is expected as an entry of
    // its own.
    ASSERT_EQ(0, ::symlink("top", local("link").c_str()));
    CloudTransaction t(TransactionShares{shares, VolumeMap{}, &caches, true}, SelectionTrees{DataSet(), DataSet()},
                       nullptr, nullptr, false, false, "", false, false);
    // A folder's entries come out sorted as one block, then its subfolders are entered in turn,
    // each finished before the next. So "x/z/1" precedes "x-y/c", although '-' sorts before '/'
    // and a plain sort of whole paths would put "x-y/c" first.
    EXPECT_EQ((std::vector<std::string>{"link", "sub", "top", "x", "x-y", "sub/dev", "x/a", "x/b", "x/z", "x/z/1",
                                        "x-y/c"}),
              walk(t, temp / "Docs", "Docs", tree()));
}

TEST_F(CloudTransactionWalkerTest, AppliesTheSelectionAndItsRules) {
    for (const char* folder : {"keep/deep", "skip"}) mkdirs(local(folder));
    for (const char* file : {"keep/a.txt", "keep/b.doc", "keep/deep/c.txt", "skip/d.txt", "e.txt"})
        writeBytes(local(file), 1);
    CloudTransaction t(TransactionShares{shares, VolumeMap{}, &caches, true}, SelectionTrees{DataSet(), DataSet()},
                       nullptr, nullptr, false, false, "", false, false);
    FilterRulesVec compiled;
    DataSet include =
        dir("root", false, {dir("Docs", false, {withRules(leaf("keep", true), {rule("FileType", "IsOperator", "txt")})})});
    // The rules have to be compiled before the walk uses the tree. `compiled` is declared ahead of
    // `include` and so outlives it.
    compileRules(include, compiled);
    // The "txt" rule drops "keep/b.doc" and reaches down into "keep/deep". The folders are yielded
    // although they have no matching type, and "skip" and "e.txt" stay out because "Docs" itself
    // isn't selected.
    EXPECT_EQ((std::vector<std::string>{"keep", "keep/a.txt", "keep/deep", "keep/deep/c.txt"}),
              walk(t, temp / "Docs", "Docs", include));
    DataSet exclude = dir("root", false, {dir("Docs", false, {dir("keep", false, {leaf("deep", true)})})});
    // The exclusion wins over the selected share and takes "keep/deep" with its content, but not
    // its parent "keep". "keep/b.doc" is back since tree() carries no rule.
    EXPECT_EQ((std::vector<std::string>{"e.txt", "keep", "skip", "keep/a.txt", "keep/b.doc", "skip/d.txt"}),
              walk(t, temp / "Docs", "Docs", tree(), exclude));
}

// A folder swapped for a link (or another folder) between its listing and
// its reading is never read: nothing outside the share is backed up.
TEST_F(CloudTransactionWalkerTest, AFolderSwappedAfterItWasListedIsNotRead) {
    // Lies beside the share but under the same temporary folder, so it can be renamed into the
    // share without crossing file systems.
    mkdirs(temp / "outside");
    writeBytes(temp / "outside/secret", 1);
    const struct {
        const char* name;
        std::function<void()> swap;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(0, ::symlink((temp / "outside").c_str(), local("sub").c_str())); }},
        {"another folder", [&] { ASSERT_EQ(0, ::rename((temp / "outside").c_str(), local("sub").c_str())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mkdirs(local("sub"));
        writeBytes(local("sub/own"), 1);
        CloudTransaction t(TransactionShares{shares, VolumeMap{}, &caches, true}, SelectionTrees{DataSet(), DataSet()},
                           nullptr, nullptr, false, false, "", false, false);
        BackupSetMatchResult result;
        BackupSetsMatcher::matchShare("Docs", tree(), DataSet(), &result);
        std::unique_ptr<CloudTransaction::FileSystemIterator> it(t.getFilesFromFileSystem(
            new LocalFS(temp / "Docs", false), "Docs", new BackupSetMatchResult(result), nullptr, nullptr));
        std::vector<std::string> seen;
        std::string failedFolder;
        try {
            // The walker yields "sub" before it reads that folder. The swap happens between the
            // two, so the next call is the one that meets the changed folder.
            while (it->nextImpl()) {
                seen.push_back(it->getFile().getRelFileName());
                if (seen.back() != "sub") continue;
                // The original is moved aside, not deleted, so the name "sub" is free for the
                // swap.
                ASSERT_EQ(0, ::rename(local("sub").c_str(), (temp / "moved").c_str()));
                c.swap();
            }
        } catch (const FilesIteratorFailedEx& e) {
            failedFolder = e.getFolder();
        }
        // Neither "sub/own" nor "sub/secret" may show up, and the exception must name the folder
        // by its full path on disk.
        EXPECT_EQ(std::vector<std::string>{"sub"}, seen);
        EXPECT_EQ(local("sub"), failedFolder);
        // Back as it was for the next case.
        ASSERT_EQ(0, std::system(("rm -rf '" + local("sub") + "' '" + (temp / "moved") + "'").c_str()));
        // The second swap moved "outside" into the share, where the removal took it away with its
        // file. After the first swap just the link was removed, as rm does not follow it, and
        // these calls rewrite what is there.
        mkdirs(temp / "outside");
        writeBytes(temp / "outside/secret", 1);
    }
}

TEST_F(CloudTransactionWalkerTest, DeviceConfigurationYieldsItsOneFile) {
    writeBytes(temp / "db.xml", 3);
    CloudTransaction t(TransactionShares{shares, VolumeMap{}, &caches, true}, SelectionTrees{DataSet(), DataSet()},
                       nullptr, nullptr, false, false, "", false, false);
    BackupSetMatchResult result;
    // Set by hand because no selection tree is matched for the pseudo-share here.
    result.shouldBackup = true;
    std::unique_ptr<CloudTransaction::FileSystemIterator> it(
        t.getFilesFromFileSystem(new SystemLocalFS(temp / "db.xml"), CloudTransaction::kDeviceConfiguration,
                                 new BackupSetMatchResult(result), nullptr, nullptr));
    ASSERT_TRUE(it->nextImpl());
    // The file system is built on the file's own path, and the walk yields that file once, with
    // its full disk path and 3 bytes, then ends.
    EXPECT_EQ(temp / "db.xml", it->getFile().getFullFileName());
    EXPECT_EQ(3u, it->getFile().getInfo().size);
    EXPECT_FALSE(it->nextImpl());
}

}  // namespace
