// The backup scan over real temporary shares and a real cloud cache: the
// work-list records it writes for each kind of difference, the walk's order
// and selection, and the faults that must never cost a folder its cloud
// copies. Fault cases scan in a child (this binary again) with the
// file-system fault layer preloaded; the lists stay in the temp folder for
// the parent to read.
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/File.h"
#include "common/LocalFS.h"
#include "common/Paths.h"
#include "fileSync/CloudFile.h"
#include "libcloudBackup/backupSets/BackupThreadManager.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/CloudTransactionFileSystemIterator.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace selection_tree;

namespace {

// Environment variable that hands the parent test's temp folder to the child process. When it is
// unset, CloudTransactionScanChild.Scan skips itself, so a plain run of the whole binary does not
// scan there.
const char kChildDir[] = "ZOVRA_BACKUP_SCAN_CHILD_DIR";

// Stands in for the progress sink. The lock keeps the vector whole if calls come from several
// threads; tests read it once the scan has returned. The status field answers both status queries,
// so setting it before a scan makes the scan see a stop.
class RecordingCallback : public SyncProgCallback {
public:
    void fileEnded(const std::string&, const std::string& name, const std::string& path, const tDateTime&,
                   eRSSyncStatus status, const std::string& message, const FileSyncStatistics&,
                   const bool&) override {
        std::lock_guard<std::mutex> lock(mutex);
        // One line per event as status|path|name|message. A folder event has an empty name, hence
        // the double bar in "4|<folder>||Folder could not be opened", while a file event carries
        // its parent folder as path.
        ended.push_back(std::to_string(status) + "|" + path + "|" + name + "|" + message);
    }
    eRSSyncStatus getSyncStatus() override { return status; }
    int updateTotal(const std::string&, int, long long, E_BgTaskInternalStatus) override { return status; }
    std::mutex mutex;
    std::vector<std::string> ended;
    eRSSyncStatus status = RS_SYNC_OK;
};

// The single quotes let the shell take spaces and newlines in the path; a quote inside it would
// break the command. With -p an existing folder is no error, which the child needs when it builds
// a ScanSetup over the parent's folder. A failed assertion returns from this helper, not from the
// caller.
void mkdirs(const std::string& path) { ASSERT_EQ(0, ::system(("mkdir -p '" + path + "'").c_str())); }

void writeBytes(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
}

// Records end in a NUL because file names may hold newlines. The NUL after the last record adds no
// empty entry. A missing file reads as an empty list, so an expected kNone does not prove that the
// list file exists.
std::vector<std::string> records(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    std::string record;
    while (std::getline(in, record, '\0')) out.push_back(record);
    return out;
}

int holdTime(const char* path, const struct stat*, int type, struct FTW*) {
    // FTW_DNR is a folder that cannot be read; its time must be held as well. The walk must not
    // use FTW_DEPTH, since nftw would then report folders as FTW_DP and none of the readable ones
    // would match here.
    if (type == FTW_D || type == FTW_DNR) {
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
    }
    // Zero keeps nftw walking, even when setting a time failed.
    return 0;
}

// readlink does not terminate its result, so the returned length bounds the string. A failure
// gives an empty string.
std::string selfExe() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// One share "Docs" on volume "vol", its cache, and the work lists, all under
// one folder.
struct ScanSetup {
    // Also runs in the child over a folder the parent has already filled, so nothing here may wipe
    // what is there: folders are made with -p, and the mount table is opened for append, which
    // creates it if missing but keeps its lines.
    explicit ScanSetup(const std::string& base) : base(base) {
        // The mount record and the mount table stay in the test's folder.
        Paths::setOverride(PathId::DbDir, base);
        Paths::setOverride(PathId::MountTable, base + "/mounts");
        std::ofstream(base + "/mounts", std::ios::app).flush();
        mkdirs(share());
        mkdirs(base + "/cache");
        mkdirs(base + "/lists");
        cache = std::make_unique<CloudCacheDB>(base + "/cache", "cloudCache.db", false);
        caches["vol"] = cache.get();
    }
    // The path overrides are not tied to this object, so without this the next test would inherit
    // paths into a deleted temp folder.
    ~ScanSetup() { Paths::clearOverrides(); }
    std::string share() const { return base + "/Docs"; }
    std::string local(const std::string& rel) const { return share() + "/" + rel; }
    // Adding or removing an entry moves its folder's time, and a second
    // boundary between two scans would list the folder as changed: the
    // cases here compare entries, so folder times stay put.
    void holdFolderTimes() const { ::nftw(share().c_str(), holdTime, 16, FTW_PHYS); }

    // Builds a transaction whose fresh lists go to base/lists, where lists() reads them. A test's
    // includeTree takes effect when selected is true; with selected false the empty root is used,
    // even if includeTree is set. The transaction gets a pointer to caches, so it must not outlive
    // this object.
    std::unique_ptr<CloudTransaction> transaction(bool selected = true, bool noDeletions = false) {
        ShareMap shares;
        shares["Docs"] = ShareData{share(), "vol"};
        DataSet include = selected && includeTree != DataSet::NullDataSet ? includeTree : tree(selected);
        auto t = std::make_unique<CloudTransaction>(TransactionShares{shares, VolumeMap{{"vol", base}}, &caches, true},
                                                    SelectionTrees{include, DataSet()}, nullptr, nullptr, false, false,
                                                    "", false, noDeletions);
        t->createTempFiles(base + "/lists");
        return t;
    }
    static DataSet tree(bool selected) {
        return selected ? dir("root", false, {dir("Docs", true)}) : dir("root", false, {});
    }

    // Runs the scan step directly, without the upload side. The environment is set first so that
    // the transaction has its callback. The skipped counts are replaced on each call, while
    // callback.ended keeps growing over all scans of a setup.
    void scan(CloudTransaction& t) {
        t.setBackupEnv(nullptr, nullptr, nullptr, &callback);
        BackupThreadManager manager(nullptr, nullptr, &t, &callback, "", nullptr, nullptr);
        t.threadScanFiles(&manager, DataSet(), nullptr);
        skipped = {manager.getSkippedFiles(), manager.getSkippedFolders()};
    }
    // The lists of a fresh scan: Delete, Current, Next, New.
    std::vector<std::vector<std::string>> scanLists(bool selected = true, bool noDeletions = false) {
        // Folder times are held before the transaction looks at the disk, since the test has just
        // added or removed entries. The lists are read while the transaction still exists, so the
        // scan itself must have written them out by the time it returns. The cache is not touched,
        // so a second call finds the same differences again.
        holdFolderTimes();
        auto t = transaction(selected, noDeletions);
        scan(*t);
        failed = t->failedShareScans();
        return lists();
    }
    // Reads from disk rather than from a transaction, so the parent can also read what the child
    // left. The order is relied on by index: 0 is Delete, 1 to 3 are the uploads, 3 is New.
    std::vector<std::vector<std::string>> lists() const {
        return {records(base + "/lists/DeleteFiles.tmp"), records(base + "/lists/CurrentUploadFiles.tmp"),
                records(base + "/lists/NextUploadFiles.tmp"), records(base + "/lists/NewUploadFiles.tmp")};
    }
    // What the upload side does once the portal has the files: the cache
    // then mirrors the lists.
    void backUp() {
        // The times must be held before this scan too: the attributes stored below then carry the
        // held time, and a later scanLists compares equal.
        holdFolderTimes();
        auto t = transaction();
        scan(*t);
        const auto all = lists();
        for (const std::string& path : all[0]) {
            CloudFile record;
            t->createCloudFile(path, record, true);
            cache->deleteFile(record.mFullPath, record.mName);
        }
        // Starts at 1 to leave out the deletions handled above. The Current list matters even on a
        // first backup, because the share's root is recorded there and not in New.
        for (int list = 1; list < 4; ++list)
            for (const std::string& path : all[list]) {
                CloudFile record;
                // A failure returns from backUp with the cache half filled, and the calling test
                // goes on, so later list mismatches may only be a consequence of this one.
                ASSERT_TRUE(t->createCloudFile(path, record, false)) << path;
                cache->insertFileCloudData(record.mFullPath, record.mName, record.mFileInfo.type,
                                           record.mAttributes, record.mMd5, record.mSize);
            }
    }

    std::string base;
    DataSet includeTree;
    std::unique_ptr<CloudCacheDB> cache;
    CloudCacheMap caches;
    RecordingCallback callback;
    std::map<std::string, std::string, case_insensitive_less> failed;
    // Files, folders.
    std::pair<unsigned long long, unsigned long long> skipped;
};

using Lists = std::vector<std::vector<std::string>>;
const std::vector<std::string> kNone;

class CloudTransactionScanTest : public ::testing::Test {
protected:
    // Must stay declared before setup, which is built from its path and has to be destroyed before
    // the folder goes away.
    TempDir temp;
    ScanSetup setup{temp.path()};
};

TEST_F(CloudTransactionScanTest, FirstScanListsTheRootAndEveryEntryAsNew) {
    mkdirs(setup.local("b"));
    writeBytes(setup.local("b/f.txt"), 3);
    writeBytes(setup.local("a.txt"), 1);
    // The root goes to Current even though the cache is empty, and the entries below it go to New.
    // Entries come in name order, so a.txt precedes b although it was created later.
    EXPECT_EQ((Lists{kNone, {"Docs"}, kNone, {"Docs/a.txt", "Docs/b", "Docs/b/f.txt"}}), setup.scanLists());
}

TEST_F(CloudTransactionScanTest, EachKindOfChangeGoesToItsList) {
    for (const char* name : {"same", "grown", "shrunk", "mode", "gone"}) writeBytes(setup.local(name), 10);
    setup.backUp();
    EXPECT_EQ((Lists{kNone, kNone, kNone, kNone}), setup.scanLists());

    writeBytes(setup.local("grown"), 20);
    writeBytes(setup.local("shrunk"), 5);
    ASSERT_EQ(0, ::chmod(setup.local("mode").c_str(), 0600));
    ASSERT_EQ(0, ::unlink(setup.local("gone").c_str()));
    writeBytes(setup.local("new"), 1);
    // All five files began at 10 bytes. Growing to 20 goes to Next, while shrinking to 5 or a
    // changed mode goes to Current; "same" appears nowhere.
    EXPECT_EQ((Lists{{"Docs/gone"}, {"Docs/mode", "Docs/shrunk"}, {"Docs/grown"}, {"Docs/new"}}),
              setup.scanLists());
    // Without deletions the removed file stays in the cloud.
    EXPECT_EQ((Lists{kNone, {"Docs/mode", "Docs/shrunk"}, {"Docs/grown"}, {"Docs/new"}}),
              setup.scanLists(true, true));
}

// The walk looks at each entry once, stub marks included: a stubbed folder
// and a stub file (no data blocks) are left out, while the mark on a file
// with content is no stub and the file is backed up.
TEST_F(CloudTransactionScanTest, StubsAreLeftOutButAMarkOnContentIsNot) {
    mkdirs(setup.local("stubbed"));
    writeBytes(setup.local("stubbed/inside"), 3);
    // A hole only: a stub holds no data blocks.
    writeBytes(setup.local("stub"), 0);
    // Extending an empty file to 5000 bytes gives it a size without data blocks, which sets it
    // apart from "marked", whose 10 bytes were really written.
    ASSERT_EQ(0, ::truncate(setup.local("stub").c_str(), 5000));
    writeBytes(setup.local("marked"), 10);
    for (const char* name : {"stubbed", "stub", "marked"})
        if (FSUtils::setStub(setup.local(name).c_str(), true) != 0)
            GTEST_SKIP() << "no user extended attributes here";
    EXPECT_EQ((Lists{kNone, {"Docs"}, kNone, {"Docs/marked"}}), setup.scanLists());
}

TEST_F(CloudTransactionScanTest, DeselectedShareIsDeletedWholeEvenWithoutDeletions) {
    mkdirs(setup.local("d"));
    writeBytes(setup.local("d/f"), 1);
    setup.backUp();
    EXPECT_EQ((Lists{{"Docs", "Docs/d", "Docs/d/f"}, kNone, kNone, kNone}), setup.scanLists(false));
    // Unlike a removed file, a deselected share is still listed without deletions, but as the
    // single record of its root: "Docs/d" and "Docs/d/f" get none of their own.
    EXPECT_EQ((Lists{{"Docs"}, kNone, kNone, kNone}), setup.scanLists(false, true));
}

TEST_F(CloudTransactionScanTest, SiblingsSharingAPrefixStayInStep) {
    // In byte order '-' and '.' come before '/', and '0' comes right after it. Sorted as whole
    // paths, "x-y/3" would come before "x/2", although the folder x comes before x-y. Disk and
    // cache must be walked in the same order, or unchanged entries would show up as deleted and
    // new.
    for (const char* folder : {"x", "x/z", "x-y", "x.y"}) mkdirs(setup.local(folder));
    for (const char* file : {"x/z/1", "x/2", "x-y/3", "x.y/4", "x0"}) writeBytes(setup.local(file), 1);
    setup.backUp();
    EXPECT_EQ((Lists{kNone, kNone, kNone, kNone}), setup.scanLists());
    ASSERT_EQ(0, ::unlink(setup.local("x/z/1").c_str()));
    writeBytes(setup.local("x-y/5"), 1);
    EXPECT_EQ((Lists{{"Docs/x/z/1"}, kNone, kNone, {"Docs/x-y/5"}}), setup.scanLists());
}

TEST_F(CloudTransactionScanTest, OddNamesAndLongPathsAreOneRecordEach) {
    // Names may hold a newline: a record must never be read as two paths.
    mkdirs(setup.local("x\nroot/etc"));
    writeBytes(setup.local("x\nroot/etc/shadow"), 1);
    std::string deep = setup.share();
    std::string rel;
    // Lengths run 200, 401, 602 and so on: nine folders give 1808 and the tenth gives 2009, which
    // ends the loop. Each name stays below the usual limit of 255 bytes.
    while (rel.size() < 2000) {
        rel += (rel.empty() ? "" : "/") + std::string(200, 'd');
        deep += "/" + std::string(200, 'd');
    }
    mkdirs(deep);
    writeBytes(deep + "/leaf", 1);
    const Lists lists = setup.scanLists();
    const std::vector<std::string>& added = lists[3];
    // Three entries from the newline tree ("x\nroot", "etc", "shadow"), ten nested folders and
    // their leaf.
    ASSERT_EQ(3u + 10u + 1u, added.size()) << ::testing::PrintToString(added);
    // The shadow file comes last although the leaf lies far deeper: the walk lists a folder's own
    // entries, then finishes one subfolder's whole tree before starting the next.
    EXPECT_EQ("Docs/x\nroot/etc/shadow", added.back());
    EXPECT_EQ(1, std::count(added.begin(), added.end(), "Docs/" + rel + "/leaf"));
}

TEST_F(CloudTransactionScanTest, EmptyOrMissingRootFailsTheShareWithoutAnyLine) {
    writeBytes(setup.local("a"), 1);
    setup.backUp();
    ASSERT_EQ(0, ::unlink(setup.local("a").c_str()));
    // The cache still holds a row for "Docs/a", yet no deletion is listed: an empty root is taken
    // as a failed share, and the entry in failed is the sign of it.
    EXPECT_EQ((Lists{kNone, kNone, kNone, kNone}), setup.scanLists());
    EXPECT_EQ(1u, setup.failed.count("Docs"));
    ASSERT_EQ(0, ::rmdir(setup.share().c_str()));
    EXPECT_EQ((Lists{kNone, kNone, kNone, kNone}), setup.scanLists());
    // The lower-case key is found because the map compares names without regard to case.
    EXPECT_EQ(1u, setup.failed.count("docs"));
}

TEST_F(CloudTransactionScanTest, TheConfigurationFileIsAlwaysScanned) {
    temp.writeFile("db.xml", "<db/>");
    Paths::setOverride(PathId::DeviceConfigCacheDir, temp / "devconf");
    CloudCacheDB configCache(temp.path(), "config.db", false);
    // The configuration is scanned like a share of its own, under this name and with its own
    // cache. configCache is declared before the transaction so that it outlives it.
    setup.caches[CloudTransaction::kDeviceConfiguration] = &configCache;
    ShareMap shares;
    shares["Docs"] = ShareData{setup.share(), "vol"};
    // Not even selected: the device's own configuration goes all the same.
    CloudTransaction t(TransactionShares{shares, VolumeMap{}, &setup.caches, true},
                       SelectionTrees{dir("root", false, {}), DataSet()}, nullptr, nullptr, false, true,
                       temp / "db.xml", false, false);
    t.createTempFiles(temp / "lists");
    setup.scan(t);
    EXPECT_EQ((Lists{kNone, {"Device Configuration"}, kNone, {"Device Configuration/db.xml"}}), setup.lists());
}

TEST_F(CloudTransactionScanTest, AStopEndsTheScanWithItsStatus) {
    writeBytes(setup.local("a"), 1);
    auto t = setup.transaction();
    // Set before the call, so the scan meets the stop from the start and prepareFilesForBackup
    // must hand back this same status.
    setup.callback.status = RS_SYNC_CANCELLED;
    t->setBackupEnv(nullptr, nullptr, nullptr, &setup.callback);
    EXPECT_EQ(RS_SYNC_CANCELLED, t->prepareFilesForBackup(nullptr, DataSet(), nullptr, nullptr, nullptr, nullptr,
                                                          nullptr));
}

TEST_F(CloudTransactionScanTest, NoFolderForTheListsIsRefused) {
    ShareMap shares;
    shares["Docs"] = ShareData{setup.share(), "vol"};
    CloudTransaction t(TransactionShares{shares, VolumeMap{{"vol", temp.path()}}, &setup.caches, true},
                       SelectionTrees{ScanSetup::tree(true), DataSet()}, nullptr, nullptr, false, false, "", false,
                       false);
    // A folder that cannot hold them gives way to the share's cache folder.
    t.createTempFiles(temp.path() + "/no/such/folder");
    EXPECT_TRUE(FSUtils::fileExists((temp.path() + "/cache/NewUploadFiles.tmp").c_str()));
    // The cache map still holds "vol", but with no share or volume there is no fallback folder, so
    // createTempFiles throws.
    CloudTransaction none(TransactionShares{ShareMap{}, VolumeMap{}, &setup.caches, true},
                          SelectionTrees{DataSet(), DataSet()}, nullptr, nullptr, false, false, "", false, false);
    try {
        none.createTempFiles(temp.path() + "/no/such/folder");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ("No storage volume is available for Backup", e.what());
    }
}

TEST_F(CloudTransactionScanTest, AVanishedMountKeepsItsRowsUntilDeselected) {
    mkdirs(setup.local("mnt"));
    writeBytes(setup.local("mnt/f"), 1);
    writeBytes(setup.local("top"), 1);
    // Nothing is really mounted: the scan takes its mounts from this overridden table, so a line
    // naming the folder is enough.
    temp.writeFile("mounts", "none " + setup.local("mnt") + " tmpfs rw 0 0\n");
    setup.backUp();
    EXPECT_EQ((std::vector<std::string>{setup.local("mnt")}), records(temp / "backupMountPoints"));

    // Unmounted: the empty mount point must not cost the volume's copies.
    temp.writeFile("mounts", "");
    // Emptying the folder makes it look like a bare mount point. Removing "top" as well is the
    // control: an ordinary deletion must still be listed in the same scan.
    ASSERT_EQ(0, ::unlink(setup.local("mnt/f").c_str()));
    ASSERT_EQ(0, ::unlink(setup.local("top").c_str()));
    EXPECT_EQ((Lists{{"Docs/top"}, kNone, kNone, kNone}), setup.scanLists());
    EXPECT_EQ((std::vector<std::string>{"4|" + setup.local("mnt") + "||Folder could not be opened (volume not mounted)"}),
              setup.callback.ended);
    // The record must survive the scan that missed the mount; otherwise the next scan would take
    // the empty folder for a real deletion.
    EXPECT_EQ((std::vector<std::string>{setup.local("mnt")}), records(temp / "backupMountPoints"));
    EXPECT_EQ(std::make_pair(0ull, 1ull), setup.skipped);

    // Deselected: the record forgets it and its copies go.
    setup.includeTree = dir("root", false, {dir("Docs", true, {leaf("mnt", false)})});
    // "Docs/top" is listed again because no backUp has run since its removal, so its row is still
    // in the cache.
    EXPECT_EQ((Lists{{"Docs/mnt", "Docs/top", "Docs/mnt/f"}, kNone, kNone, kNone}), setup.scanLists());
    EXPECT_TRUE(records(temp / "backupMountPoints").empty());
}

// ---- Faults: the scan runs in a child with the fault layer preloaded.

TEST(CloudTransactionScanChild, Scan) {
    const char* dir = std::getenv(kChildDir);
    if (!dir) GTEST_SKIP() << "run by CloudTransactionScanTest.Faults*";
    // Opens the parent's folder with its cache rows, so the scan compares against what the
    // parent's backUp stored.
    ScanSetup child(dir);
    child.scanLists();
    // The parent cannot see this process's memory, so the events, failed shares and counts go into
    // a text file; the work lists are already on disk.
    std::ofstream out(std::string(dir) + "/ended");
    for (const std::string& line : child.callback.ended) out << line << "\n";
    for (const auto& entry : child.failed) out << "failed|" << entry.first << "\n";
    out << "skipped|" << child.skipped.first << "|" << child.skipped.second << "\n";
}

TEST_F(CloudTransactionScanTest, FaultsNeverDeleteWhatCouldNotBeRead) {
    for (const char* folder : {"acces/in", "eio", "enotconn", "estale", "fine", "stalemount"}) mkdirs(setup.local(folder));
    for (const char* file : {"acces/in/f", "eio/f", "enotconn/f", "estale/f", "fine/f", "fine/gone", "lockedfile",
                             "stalemount/f", "vanished"})
        writeBytes(setup.local(file), 1);
    setup.backUp();
    ASSERT_EQ(0, ::unlink(setup.local("fine/gone").c_str()));
    // Closes the parent's cache before the child opens the same one. The pointer in setup.caches
    // is stale from here on, so the parent may read lists but not scan again.
    setup.cache.reset();
    // Folders that cannot be opened or read ("d": the folder itself can
    // still be looked up), entries that cannot be looked up, and one that
    // is really gone.
    temp.writeFile("faults", "13d " + setup.local("acces") + "\n5d " + setup.local("eio") + "\n107d " +
                                 setup.local("enotconn") + "\n116d " + setup.local("estale") + "\n13 " +
                                 setup.local("lockedfile") + "\n116 " + setup.local("stalemount") + "\n2 " +
                                 setup.local("vanished") + "\n");
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan && *asan) GTEST_SKIP() << "the fault layer is not loaded under the sanitizers";
    ChildProcess::Launch launch;
    launch.argv = {selfExe(), "--gtest_filter=CloudTransactionScanChild.Scan"};
    launch.setEnv = {{kChildDir, temp.path()},
                     {"LD_PRELOAD", builtPath(ZOVRA_FAULTFS_LIB)},
                     {"ZOVRA_FAULTFS_CONTROL", temp / "faults"},
                     {"ZOVRA_FAULTFS_HITS", temp / "hits"}};
    launch.outputFile = temp / "child.log";
    ChildProcess child(launch);
    // gtest exits with 0 for a skipped test too, so it is the checks below that show the child
    // really scanned.
    ASSERT_EQ(0, child.waitExit(180000)) << temp.readFile("child.log");

    // Error 2 (no such entry) counts as gone, so "vanished" is listed although the file is still
    // on disk. The other errors list nothing, which keeps those rows and everything below them.
    EXPECT_EQ((Lists{{"Docs/vanished", "Docs/fine/gone"}, kNone, kNone, kNone}), setup.lists());
    const std::string ended = temp.readFile("ended");
    for (const char* folder : {"acces", "eio", "enotconn", "estale"})
        EXPECT_NE(std::string::npos,
                  ended.find("4|" + setup.local(folder) + "||Folder could not be opened (No permissions)"))
            << folder << "\n"
            << ended;
    EXPECT_NE(std::string::npos,
              ended.find("4|" + setup.share() + "|lockedfile|File could not be opened (No permissions)"))
        << ended;
    // A folder in truth, but since it could not even be looked up its type is unknown, and it is
    // reported as a file of its parent.
    EXPECT_NE(std::string::npos,
              ended.find("4|" + setup.share() + "|stalemount|File could not be opened (No permissions)"))
        << ended;
    EXPECT_EQ(std::string::npos, ended.find("failed|"));
    // Two files, lockedfile and stalemount, and four folders: acces, eio, enotconn and estale.
    EXPECT_NE(std::string::npos, ended.find("skipped|2|4")) << ended;
    // Shows that the preloaded layer was really hit.
    EXPECT_NE(std::string::npos, temp.readFile("hits").find("116 " + setup.local("estale")));
}

}  // namespace
