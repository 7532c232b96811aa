// Downloads against the test portal: files uploaded by the upload pipeline
// (or stored straight into the portal) come back through DownloadFile and
// CloudFileInputStream; the portal counts the block gets and tampers with
// what it stores on request.
#include "common/Exception.h"
#include "common/LocalFS.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/ChangedFileHandler.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFileInputStream.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileConflictHandler.h"
#include "fileSync/FileSync.h"
#include "fileSync/FolderData_IF.h"
#include "fileSync/ManagementStatus.h"
#include "fileSync/PlacedItem.h"
#include "tests/fileSync/PortalDocsFiles.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// The CloudFolder and the portal commands share this id, so block counts, store dumps and
// tampering concern the folder being downloaded from.
constexpr int kFolderId = 9;
// Both the folder and the files stored straight into the portal use this key. CloudFolder::init
// gets a bare pointer to its 32 bytes, without a length.
const std::string kKey(32, '\x3c');

// A fixed seed gives the same bytes in every run, so a failure can be repeated. Different seeds
// keep contents apart, so that chunks of one file don't pass for chunks of another.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// A file that can't be opened reads as an empty string, the same as an empty file. Where that
// matters, check first that the file exists, as expectRestored does with lstat.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of every entry under root, recursively, relative to it.
std::vector<std::string> listTree(const std::string& root, const std::string& rel = "") {
    // A folder comes before the entries below it, but the rest follows readdir, whose order isn't
    // defined. The tests therefore compare the result only with lists of at most one name.
    std::vector<std::string> out;
    DIR* dir = opendir((rel.empty() ? root : root + "/" + rel).c_str());
    // A folder that can't be opened counts as empty rather than failing the test.
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = rel.empty() ? name : rel + "/" + name;
        out.push_back(child);
        struct stat info;
        // lstat doesn't follow links, so a link to a folder is listed but not entered. The walk
        // stays under root and can't loop through links.
        if (lstat((root + "/" + child).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            for (const std::string& below : listTree(root, child)) out.push_back(below);
    }
    closedir(dir);
    return out;
}

// The prefix is looked for in the whole relative path, so leftovers in subfolders are found too,
// as is anything inside a folder that bears the prefix.
bool hasTempFile(const std::string& root) {
    for (const std::string& entry : listTree(root))
        if (entry.find(FSUtils::TEMP_PREFIX) != std::string::npos) return true;
    return false;
}

// Stands in for the backup manager during upload(). It discards what the threads report, so a
// failed upload shows in UploadFile's answer or in the download that follows.
class QuietManager : public BackupThreadManagerIface {
public:
    std::mutex& getStartLock() override { return mStart; }
    void setThreadFinished(int, const std::string&, bool) override {}
    void setThreadFinishedWithRetry(int, const std::string&) override {}
    void incrementFailedLocalFiles() override {}
    void incrementFailedFiles() override {}

    std::mutex mStart;
};

// Answers each progress report with answer(files, written, fetched).
class ScriptedCallback : public SyncProgCallback {
public:
    // The counters go up before the answer is worked out, and without an answer function the
    // result is 0, which lets the download go on. Another value given while content is written
    // ends the download with that code. Content in progress is reported with files == 0, a skipped
    // file with files == 1.
    int updateTransferred(const std::string&, int files, long long written, long long fetched) override {
        ++reports;
        filesReported += files;
        return answer ? answer(files, written, fetched) : 0;
    }
    int eraseTransferred(long long bytes) override {
        erased += bytes;
        return 0;
    }
    eRSSyncStatus getSyncStatus() override { return RS_SYNC_OK; }

    std::function<int(int, long long, long long)> answer;
    int reports = 0;
    int filesReported = 0;
    long long erased = 0;
};

// Plays the conflict handler for the sync downloads: the fields below set its answers, and it
// records what it was asked to do without touching a file. The defaults let a download proceed
// with no conflict.
class RecordingConflictHandler : public FileConflictHandler {
public:
    int handleConflicts(const ConflictCheck& check, SyncKnowledge_IF*, ConflictVerdict& verdict) override {
        statuses.push_back(check.managementStatus);
        verdict.handleIt = setProceed;
        verdict.conflictText = conflictName;
        // The local record starts as a copy of the portal's, so both have the same identity.
        // Raising the version by one makes it another file at the same name, for which a deletion
        // has to be recorded.
        verdict.localFile = *check.portalFile;
        if (otherLocalFile) verdict.localFile.mGuid.version = check.portalFile->mGuid.version + 1;
        return answer;
    }
    void createConflictedFile(CloudFile&, FolderData_IF*, const std::string& path, SyncKnowledge_IF*) override {
        created.push_back(path);
    }
    // Only counts the call. The local file stays where it is, so what the tests then find at the
    // name was put there by the download itself.
    bool deleteConflictedFile(CloudFile&, FolderData_IF*, long long, SyncKnowledge_IF*, bool) override {
        ++deleted;
        return true;
    }
    bool isFileSystemMoreUpdated(const std::string&, FSUtils::FileInfo&, CloudFile*) override { return localNewer; }

    int answer = 0;
    bool setProceed = true;
    std::string conflictName;
    // The local record is another file (another identity) at the name.
    bool otherLocalFile = false;
    bool localNewer = false;
    std::vector<std::string> created;
    int deleted = 0;
    std::vector<ManagementStatus*> statuses;
};

// Its address is what counts: the test checks that this very object reaches the conflict handler.
class FixedStatus : public ManagementStatus {
public:
    bool isConnected() override { return true; }
};

class ScriptedChangedHandler : public ChangedFileHandler {
public:
    bool isFileDeleted(const CloudFile&) override { return deleted; }
    // Changes the caller's record in place. With renamedTo set to "renamed", the record Docs/s
    // becomes one with an empty path and the name "renamed", and the file lands at the top of the
    // target folder.
    bool isFileRenamed(CloudFile& cloudFile) override {
        if (renamedTo.empty()) return false;
        cloudFile.mPath = "";
        cloudFile.mName = renamedTo;
        return true;
    }
    bool deleted = false;
    std::string renamedTo;
};

// Overrides nothing, so the sync downloads run on the interface's own default behaviour.
struct SyncedFolder : FolderData_IF {};

// One way of storing a folder's chunks. The name also goes into the file names, since the variants
// share one portal folder and one target folder.
struct Variant {
    const char* name;
    bool compress;
    bool encrypt;
    int method;
};

// Most tests write files into mSource, send them to the portal with upload(), fetch them into
// mTarget with download() and compare the two folders. Others store chunks straight into the
// portal with putFile(), which fixes the chunk borders and needs no source file. Every test gets
// its own portal, link and folders.
class DownloadFilePortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The link has to exist before FileSync, which is given its client and factory and goes on
        // using them.
        mLink = std::make_unique<PortalLink>(mPort, mPortal.caFile(), "5.0.0");
        mSync = std::make_unique<FileSync>(&mLink->client(), mLink->factory(), 0, nullptr, false);
        initFolder();
    }
    void TearDown() override {
        // Teardown runs against the order of SetUp: the threads end first, then FileSync goes, and
        // last the link whose client it uses.
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
    }
    void initFolder(const Variant& variant = {"plain", false, false, 0}, int blockKb = 64, int mapKb = 640000,
                    bool fixed = false, MockFilesMode mock = MockFilesOff) {
        // Ending the folder before setting it up again lets a test call this repeatedly. Only the
        // local object changes; what the portal already holds under the folder id stays.
        mFolder.term();
        mFolder.init(kFolderId, variant.compress, variant.encrypt, kKey.data(), mock,
                     FolderChunking{fixed, blockKb, mapKb}, variant.method, "owner");
    }
    void writeSource(const std::string& rel, const std::string& content, int mtime = 1500000000, int mode = 0640) {
        const std::string path = mSource / rel;
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // mode and time have to follow: a later write would move the time. Setting the mode with
        // chmod also keeps the umask out of it.
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), static_cast<mode_t>(mode));
        // The first entry is the access time, left as it is; the second is the modification time
        // in whole seconds, which is what expectRestored compares.
        struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Builds the record from the source file as it is now, so the file has to be in mSource first.
    // Each call takes a new version number, so the record used for a download isn't the one that
    // was uploaded.
    CloudFile cloudFile(const std::string& rel) {
        CloudFile file;
        const std::string full = mSource / rel;
        FSUtils::getFileInfo(full.c_str(), file.mFileInfo, false, false);
        const size_t slash = rel.rfind('/');
        // The portal path starts at Docs: "sub/file" gives the path "Docs/sub" and the name
        // "file", while "link" gives "Docs" and "link".
        file.mPath = slash == std::string::npos ? "Docs" : "Docs/" + rel.substr(0, slash);
        file.mName = slash == std::string::npos ? rel : rel.substr(slash + 1);
        file.mSize = static_cast<long long>(file.mFileInfo.size);
        file.mListedSize = file.mSize;
        file.mAttributes = "Size=" + std::to_string(file.mSize) + "\nType=file\n";
        file.mGuid.device = "dev";
        file.mGuid.version = ++mGuid;
        return file;
    }
    // With mockKb, each file goes up as the backup's mock files do: that
    // many KiB of zeros under mockId.
    void upload(const std::vector<std::string>& files, int mockKb = 0, int mockId = 0) {
        QuietManager manager;
        // Drops what an earlier upload left in the queue, so that one test can upload several
        // times through the same FileSync.
        mSync->clearUploadFiles();
        mSync->initThreads();
        std::thread sender, committer;
        {
            // The start lock is held until both thread objects are assigned, so a thread that
            // takes it first can't run ahead of its own start.
            std::lock_guard<std::mutex> start(manager.getStartLock());
            sender = std::thread([&] { mSync->threadSendMissingBlocks(&manager, nullptr, "run"); });
            committer = std::thread([&] { mSync->threadBackupCommitFiles(&manager, nullptr, "run"); });
        }
        for (const std::string& rel : files) {
            CloudFile file = cloudFile(rel);
            auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
            EXPECT_EQ(0, mSync->UploadFile({&mFolder, rel, &file, &mSourceFs, false, "", mockKb > 0, mockKb, mockId},
                                           nullptr, nullptr, stats));
        }
        // Has to come before the joins, as it tells the two threads that no more files follow.
        // Both use manager by reference and must have ended before it goes out of scope.
        mSync->setUploadFinished();
        sender.join();
        committer.join();
    }
    // The record is taken by value, so whatever DownloadFile does to it stays in the copy and a
    // test can pass the same record again. No sync services are given, which makes this a plain
    // restore.
    int download(const std::string& rel, CloudFile file, eOverwriteMode mode = OVERWRITE_ALWAYS,
                 SyncProgCallback* callback = nullptr, const std::string& snapshot = "1") {
        bool dropped = false;
        const int rc = mSync->DownloadFile(
            FileDownload{&mFolder, rel, &file, nullptr, &mTargetFs, &mTargetFs, snapshot, mode, true},
            DownloadSyncServices{}, callback, mStats, dropped, mPending);
        // Reached only when DownloadFile returns, not when it throws. A test that expects an
        // exception has to look at mPending itself.
        EXPECT_TRUE(mPending.empty());
        return rc;
    }
    // Takes the record from the source file. Files stored with putFile have none there, so their
    // tests pass a record from docsFile instead.
    int download(const std::string& rel, eOverwriteMode mode = OVERWRITE_ALWAYS, SyncProgCallback* callback = nullptr) {
        return download(rel, cloudFile(rel), mode, callback);
    }
    // Stores a file of the given map files (each a list of chunks) straight
    // into the portal; answers the chunk ids in file order.
    std::vector<std::string> putFile(const std::string& name, const std::vector<std::vector<std::string>>& maps,
                                     bool compress = false) {
        return putDocsFile(mPortal, kFolderId, kKey, name, maps, compress);
    }
    // Chunk gets per chunk id since the last call.
    std::map<std::string, int> chunkGets() {
        // Asking also resets the portal's counters, so a call made just to discard the counts
        // starts a new measurement. A chunk that wasn't fetched has no entry, and an empty map
        // means there were no block gets.
        std::map<std::string, int> out;
        const JsonValue answer =
            mPortal.command({{"cmd", "cloudfs_block_gets"}, {"folder", kFolderId}, {"reset", true}});
        for (const auto& entry : answer["chunks"].asObject()) out[entry.first] = entry.second.asInt();
        return out;
    }
    // Adds the command and the folder to the caller's fields. The tampering stays in force until
    // it is undone, so a test that goes on to a good download has to undo it first.
    void tamper(const JsonValue::Object& fields) {
        JsonValue::Object message = fields;
        message["cmd"] = "cloudfs_tamper";
        message["folder"] = kFolderId;
        mPortal.command(message);
    }
    void expectRestored(const std::string& rel) {
        SCOPED_TRACE(rel);
        struct stat source, target;
        // A failed ASSERT leaves this function but not the test that called it. lstat makes a link
        // count as a link, not as the file it points to.
        ASSERT_EQ(0, lstat((mSource / rel).c_str(), &source));
        ASSERT_EQ(0, lstat((mTarget / rel).c_str(), &target));
        // The whole mode is compared, including the file type, so a link restored as a regular
        // file fails here.
        EXPECT_EQ(source.st_mode, target.st_mode);
        EXPECT_EQ(source.st_mtime, target.st_mtime);
        if (S_ISLNK(source.st_mode)) {
            // readlink writes no terminator. The zeroed buffers supply it, which EXPECT_STREQ
            // needs.
            char a[4096] = {}, b[4096] = {};
            EXPECT_EQ(readlink((mSource / rel).c_str(), a, sizeof a), readlink((mTarget / rel).c_str(), b, sizeof b));
            EXPECT_STREQ(a, b);
        } else {
            // Compared with == inside EXPECT_TRUE so that a failure doesn't print megabytes of
            // binary content.
            EXPECT_TRUE(readAll(mSource / rel) == readAll(mTarget / rel));
        }
        EXPECT_FALSE(hasTempFile(mTarget.path()));
    }

    // The members are initialised in this order and depend on it: the two LocalFS objects need the
    // paths of the folders above them, and mPort comes from the portal declared just before it.
    TempDir mSource;
    TempDir mTarget;
    LocalFS mSourceFs{mSource.path(), false};
    LocalFS mTargetFs{mTarget.path(), false};
    TestPortal mPortal;
    int mPort = mPortal.listen(TestPortal::Cert::Good);
    std::unique_ptr<PortalLink> mLink;
    std::unique_ptr<FileSync> mSync;
    CloudFolder mFolder;
    FileSyncStatistics mStats;
    std::vector<RestoreChunkData> mPending;
    long long mGuid = 0;
};

TEST_F(DownloadFilePortalTest, RestoresEverySizeInEveryFolderVariant) {
    const Variant variants[] = {{"plain", false, false, CompressionFactory::Gzip},
                                {"gzip", true, false, CompressionFactory::Gzip},
                                {"snappy", true, false, CompressionFactory::Snappy},
                                {"encrypted", false, true, CompressionFactory::Gzip},
                                {"gzip+encrypted", true, true, CompressionFactory::Gzip}};
    // Covers the empty file, a single byte, both sides of 1 KiB, and four 64 KiB blocks (262144
    // bytes) exactly and with one byte more.
    const size_t sizes[] = {0, 1, 1023, 1024, 262144, 262145};
    unsigned seed = 1;
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        initFolder(variant);
        std::vector<std::string> files;
        for (size_t size : sizes) {
            const std::string rel = std::string(variant.name) + "-" + std::to_string(size);
            ++seed;
            // The seed gives each file its own content and time, and its mode by turns: the first
            // file has seed 2 and mode 0600, the next seed 3 and mode 0644.
            writeSource(rel, randomBytes(size, seed), 1500000000 + static_cast<int>(seed), 0600 | (seed % 2) * 0044);
            files.push_back(rel);
        }
        upload(files);
        for (const std::string& rel : files) {
            ASSERT_EQ(0, download(rel));
            expectRestored(rel);
        }
    }
}

// The owner and mode go on through the open file and the time last, after
// the last write: a file smaller than the output's buffer is written out
// only when it is flushed, which would move a time set before it.
TEST_F(DownloadFilePortalTest, TheRestoredFileTakesTheRecordedOwnerModeAndTime) {
    // Only root can give a file to another owner. Other users see just the permission bits
    // checked: 02750 & 01777 leaves 0750, without the set-group-id bit.
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        size_t size;
        unsigned mode;
        unsigned uid;
        unsigned gid;
        int mtime;
    } cases[] = {
        {"small, set-group-id, another owner", 100, 02750, 1234, 5678, 1400000000},
        {"larger than the buffer, read-only", 70000, 0444, 4321, 8765, 1400000100},
        {"empty", 0, 0604, 1000, 1000, 1400000200},
    };
    std::vector<std::string> files;
    for (const Case& c : cases) {
        // The source is written with mode 0600 under the current user, so the mode and owner found
        // on the restored file can only come from the record altered below.
        writeSource(c.name, randomBytes(c.size, 7 + static_cast<unsigned>(c.size)), c.mtime, 0600);
        files.push_back(c.name);
    }
    upload(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudFile file = cloudFile(c.name);
        file.mFileInfo.mode = c.mode;
        file.mFileInfo.uid = c.uid;
        file.mFileInfo.gid = c.gid;
        ASSERT_EQ(0, download(c.name, file));
        struct stat restored;
        ASSERT_EQ(0, lstat((mTarget / c.name).c_str(), &restored));
        EXPECT_EQ(c.mtime, restored.st_mtime);
        EXPECT_TRUE(readAll(mSource / c.name) == readAll(mTarget / c.name));
        if (root) {
            EXPECT_EQ(c.mode, restored.st_mode & 07777);
            EXPECT_EQ(c.uid, restored.st_uid);
            EXPECT_EQ(c.gid, restored.st_gid);
        } else {
            // The owner stays; a set-id bit goes with it.
            EXPECT_EQ(c.mode & 01777, restored.st_mode & 07777);
        }
        EXPECT_FALSE(hasTempFile(mTarget.path()));
    }
}

// Chunks that an earlier upload left in a gzip folder, deflated by another
// writer, are neither sent again nor read back differently beside a chunk
// sent now in stored blocks.
TEST_F(DownloadFilePortalTest, GzipChunksHeldFromBeforeAreRecognisedAndRestoredBesideNewOnes) {
    // Fixed 4 KiB blocks put the chunk borders at multiples of 4096. The file "again" therefore
    // splits into the random block, the text block and a new block, and the first two equal the
    // chunks already held.
    initFolder({"gzip", true, false, CompressionFactory::Gzip}, 4, 640000, true);
    std::string text;
    while (text.size() < 4096) text += "a line held from before ";
    // The loop runs past the size and this cuts the text back to exactly one block. Repeated text
    // shrinks when deflated, while the random block beside it doesn't.
    text.resize(4096);
    const std::string random = randomBytes(4096, 61);
    putFile("before", {{random, text}}, true);
    writeSource("again", random + text + randomBytes(4096, 62));
    // The log also holds requests from before the upload, so the count is taken now and subtracted
    // afterwards.
    const size_t putsBefore = mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 30}}).size();
    upload({"again"});
    EXPECT_EQ(mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 30}}).size() - putsBefore, 1u);
    ASSERT_EQ(0, download("again"));
    expectRestored("again");
}

TEST_F(DownloadFilePortalTest, RestoresLargeFiles) {
    writeSource("ten", randomBytes(10 << 20, 3));
    writeSource("fifty", randomBytes(50 << 20, 4));
    upload({"ten", "fifty"});
    for (const char* rel : {"ten", "fifty"}) {
        ASSERT_EQ(0, download(rel));
        expectRestored(rel);
    }
}

TEST_F(DownloadFilePortalTest, RestoresAFileOfThreeMapFiles) {
    // With fixed 64 KiB blocks and 192 KiB to a map file, a map holds three blocks. The 589724
    // bytes below make nine blocks, the last 100 bytes short, and so three maps.
    initFolder({"plain", false, false, 0}, 64, 192, true);
    writeSource("three-maps", randomBytes(9 * 65536 - 100, 5));
    upload({"three-maps"});
    EXPECT_EQ(3u, mPortal.command({{"cmd", "cloudfs_store"}, {"folder", kFolderId}})["store"]["maps"].asObject().size());
    ASSERT_EQ(0, download("three-maps"));
    expectRestored("three-maps");
}

TEST_F(DownloadFilePortalTest, RestoresASymbolicLinkAndIntoMissingFolders) {
    mkdir((mSource / "sub").c_str(), 0755);
    writeSource("sub/file", "content");
    ASSERT_EQ(0, symlink("../elsewhere/target", (mSource / "link").c_str()));
    // The time is set on the link itself. Following it would lead to a target that this test
    // doesn't create.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1300000000, 0}};
    utimensat(AT_FDCWD, (mSource / "link").c_str(), times, AT_SYMLINK_NOFOLLOW);
    upload({"sub/file", "link"});
    // The target has no folder "sub" yet, so the download has to make it before it can put the
    // file there.
    ASSERT_EQ(0, download("sub/file"));
    ASSERT_EQ(0, download("link"));
    expectRestored("sub/file");
    expectRestored("link");
}

TEST_F(DownloadFilePortalTest, ALinkTargetLongerThanItsBufferFailsTheFile) {
    // 3000 characters are within what the file system takes for a link but over the 2048 bytes
    // that the download allows. The upload goes through and only the download throws.
    ASSERT_EQ(0, symlink(std::string(3000, 'l').c_str(), (mSource / "long").c_str()));
    upload({"long"});
    try {
        download("long");
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ("DownloadFile: the link target of long is longer than 2048 bytes", e.getMessage());
    }
    EXPECT_TRUE(listTree(mTarget.path()).empty());
}

TEST_F(DownloadFilePortalTest, ReusesTheChunksOfTheLocalVersion) {
    const std::string content = randomBytes(2 << 20, 6);
    writeSource("doc", content);
    upload({"doc"});
    ASSERT_EQ(0, download("doc"));
    // Reading the counts also resets them, so the empty result expected below concerns the second
    // download alone.
    const size_t uploaded = chunkGets().size();
    // Makes sure that the file is cut into many chunks; otherwise the limit of three further down
    // would prove little.
    EXPECT_GT(uploaded, 10u);

    ASSERT_EQ(0, download("doc"));
    EXPECT_TRUE(chunkGets().empty()) << "an identical local file fetches nothing";
    expectRestored("doc");

    std::string changed = readAll(mTarget / "doc");
    // Inverting the bits changes each of the 100 bytes for certain. The region may touch a chunk
    // border, hence one to three fetched chunks rather than exactly one.
    for (size_t i = 1 << 20; i < (1 << 20) + 100; ++i) changed[i] = static_cast<char>(~changed[i]);
    std::ofstream(mTarget / "doc", std::ios::binary) << changed;
    ASSERT_EQ(0, download("doc"));
    const std::map<std::string, int> gets = chunkGets();
    EXPECT_GE(gets.size(), 1u);
    EXPECT_LE(gets.size(), 3u) << "only the chunks around the changed region";
    for (const auto& entry : gets) EXPECT_EQ(1, entry.second);
    expectRestored("doc");
}

TEST_F(DownloadFilePortalTest, AMockFileIsRebuiltFromItsLocalZeros) {
    // Has to equal the block size of 4 KB given to initFolder, because the cases count in whole
    // blocks. The upload takes its size in KiB: 3 * 4096 / 1024 = 12.
    constexpr size_t kBlock = 4096;
    const std::string zeros(3 * kBlock, '\0');
    initFolder({"plain", false, false, 0}, 4, 640000, false, MockFilesOn);
    writeSource("f1a", zeros);
    upload({"f1a"}, 3 * kBlock / 1024, 0x1a);
    const struct {
        const char* name;
        // What lies at the name before the download. In the second case it is 10240 bytes: two
        // whole blocks of zeros that can be reused and 2048 bytes that can't stand in for the
        // third.
        std::string local;
        size_t fetched;
    } cases[] = {
        {"all zeros: every block from the local file", zeros, 0},
        {"a short last block is fetched", std::string(2 * kBlock + kBlock / 2, '\0'), 1},
        {"content that is not zeros: no mock file", std::string(3 * kBlock, 'x'), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mTarget.writeFile("f1a", c.local);
        ASSERT_EQ(0, download("f1a"));
        // Counts distinct chunk ids, so the 3 of the last case also shows that the three equal
        // blocks of zeros have an id each.
        EXPECT_EQ(c.fetched, chunkGets().size());
        EXPECT_TRUE(readAll(mTarget / "f1a") == zeros);
        expectRestored("f1a");
    }
}

TEST_F(DownloadFilePortalTest, OverwriteModesDecideAboutAnExistingFile) {
    writeSource("f.txt", "cloud content", 1500000000);
    upload({"f.txt"});
    struct Case {
        eOverwriteMode mode;
        // The portal's file is from 1500000000, so 1400000000 makes the local file the older one
        // and 1600000000 the newer one.
        int localTime;
        bool replaced;
        bool stampedCopy;
    } cases[] = {{OVERWRITE_NEVER, 1400000000, false, false},
                 {OVERWRITE_IF_NEWER, 1400000000, true, false},
                 {OVERWRITE_IF_NEWER, 1600000000, false, false},
                 {OVERWRITE_TIME_STAMPED_COPY, 1400000000, false, true},
                 {OVERWRITE_ALWAYS, 1600000000, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " local time " << c.localTime);
        // Each case gets a fresh folder with its own LocalFS. The fixture's download() writes to
        // mTarget, so DownloadFile is called directly here.
        TempDir target;
        LocalFS fs(target.path(), false);
        target.writeFile("f.txt", "local");
        struct timespec times[2] = {{0, UTIME_OMIT}, {c.localTime, 0}};
        utimensat(AT_FDCWD, (target / "f.txt").c_str(), times, 0);
        ScriptedCallback callback;
        // 17 is given only for a report that counts a file, so a skipped file can be told from a
        // finished one by the return code.
        callback.answer = [](int files, long long, long long) { return files == 1 ? 17 : 0; };
        CloudFile file = cloudFile("f.txt");
        bool dropped = false;
        const std::string snapshot = "1600000000000";
        const int rc =
            mSync->DownloadFile(FileDownload{&mFolder, "f.txt", &file, nullptr, &fs, &fs, snapshot, c.mode, true},
                                DownloadSyncServices{}, &callback, mStats, dropped, mPending);
        // A skipped file answers with the callback's answer to its report.
        EXPECT_EQ(c.replaced || c.stampedCopy ? 0 : 17, rc);
        EXPECT_EQ(c.replaced ? "cloud content" : "local", target.readFile("f.txt"));
        // The stamp is the snapshot's number, 1600000000000, so the expected name comes from the
        // same function and value. The local file keeps its name and content beside the copy.
        const std::string stamped = FileSync::addTimeStamp("f.txt", 1600000000000LL);
        EXPECT_EQ(c.stampedCopy, access((target / stamped).c_str(), F_OK) == 0);
        if (c.stampedCopy) {
            EXPECT_EQ("cloud content", target.readFile(stamped));
        }
        EXPECT_FALSE(hasTempFile(target.path()));
    }
}

TEST_F(DownloadFilePortalTest, InvalidDataFailsAndLeavesNothingBehind) {
    initFolder({"plain", false, false, 0}, 1);
    std::vector<std::string> chunks;
    // 120 chunks of 1000 bytes make the 120000 bytes given to docsFile. With this many, the first
    // and the last chunk are met at different stages of the download.
    for (int i = 0; i < 120; ++i) chunks.push_back(randomBytes(1000, 100 + i));
    const std::vector<std::string> ids = putFile("many", {chunks});
    const JsonValue store = mPortal.command({{"cmd", "cloudfs_store"}, {"folder", kFolderId}})["store"];
    std::string mapName;
    // All the chunks were put into one map file, so the loop ends with its name.
    for (const auto& entry : store["maps"].asObject()) mapName = entry.first;

    struct Case {
        const char* name;
        JsonValue::Object tampering;
        std::string message;
    } cases[] = {
        {"first chunk", {{"kind", "chunk"}, {"chunk_id", ids.front()}}, "Received an invalid chunk"},
        {"last drained chunk", {{"kind", "chunk"}, {"chunk_id", ids.back()}}, "Received an invalid chunk"},
        {"map record", {{"kind", "map"}, {"map_name", mapName}}, "Map file data is incorrect"},
        {"no map list", {{"kind", "no_list"}},
         "File many can't be downloaded from portal. Try to upgrade portal version."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tamper(c.tampering);
        try {
            download("many", docsFile("many", 120000));
            // Records the failure without leaving the test, so the tampering is still undone
            // before the next case.
            ADD_FAILURE() << "no failure";
        } catch (const Exception& e) {
            EXPECT_EQ(c.message, e.getMessage());
        }
        EXPECT_TRUE(mPending.empty());
        EXPECT_TRUE(listTree(mTarget.path()).empty());
        tamper(c.tampering);  // flipping again restores the stored bytes
        // Ends the tampering that isn't a flip, such as the missing map list. Flipped bytes need
        // the second call above instead, so both steps are there for every case.
        tamper({{"kind", "clear"}});
    }
    // The same file comes down whole once the tampering is undone, which shows that the failures
    // before it left the link usable.
    ASSERT_EQ(0, download("many", docsFile("many", 120000)));
    std::string whole;
    for (const std::string& chunk : chunks) whole += chunk;
    EXPECT_TRUE(whole == readAll(mTarget / "many"));
}

TEST_F(DownloadFilePortalTest, KeyEntriesAreFetchedByKeyWithoutIdentityCheck) {
    const std::string a = randomBytes(700, 7), b = randomBytes(900, 8);
    const std::vector<std::string> ids = putFile("keyed", {{a}, {b}});
    // From here the portal answers with key entries. A changed chunk then goes through unnoticed,
    // whereas in the test above it ends the download with an exception.
    tamper({{"kind", "key_entries"}});
    tamper({{"kind", "chunk"}, {"chunk_id", ids[1]}});
    ASSERT_EQ(0, download("keyed", docsFile("keyed", 1600)));
    std::string altered = b;
    // The portal's flip changes the last byte of the chunk by 0x55, so the file is expected to
    // hold a unchanged and b with that one byte altered.
    altered.back() = static_cast<char>(altered.back() ^ 0x55);
    EXPECT_TRUE(a + altered == readAll(mTarget / "keyed"));
}

TEST_F(DownloadFilePortalTest, AStopThroughTheCallbackEndsWithItsCode) {
    writeSource("big", randomBytes(1 << 20, 9));
    upload({"big"});
    ScriptedCallback callback;
    // Waits until some content has been written, so the stop comes in the middle of the file. The
    // code is returned, not thrown, and the partial file has to be gone.
    callback.answer = [](int files, long long written, long long) { return files == 0 && written > 0 ? 21 : 0; };
    EXPECT_EQ(21, download("big", OVERWRITE_ALWAYS, &callback));
    EXPECT_TRUE(listTree(mTarget.path()).empty());
}

// Half a file is never seen: while the content is written the folder holds
// what it held before (nothing, or the old file whole), and afterwards the
// new file alone.
TEST_F(DownloadFilePortalTest, AFileBeingRestoredTakesNoEntryUntilItIsWhole) {
    const std::string content = randomBytes(1 << 20, 11);
    writeSource("big", content);
    upload({"big"});
    struct Case {
        const char* name;
        const char* before;
    } cases[] = {{"nothing there", nullptr}, {"an older file there", "older content"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) mTarget.writeFile("big", c.before);
        std::vector<std::string> seen;
        std::string heldThen;
        ScriptedCallback callback;
        callback.answer = [&](int files, long long written, long long) {
            // With an older file there, the first report fills seen and later ones are passed
            // over. With nothing there, seen stays empty and the folder is listed again at each
            // such report, so an entry that turned up later would be caught too.
            if (files == 0 && written > 0 && seen.empty()) {
                seen = listTree(mTarget.path());
                if (c.before) heldThen = mTarget.readFile("big");
            }
            return 0;
        };
        ASSERT_EQ(0, download("big", OVERWRITE_ALWAYS, &callback));
        EXPECT_EQ(c.before ? std::vector<std::string>{"big"} : std::vector<std::string>{}, seen);
        EXPECT_EQ(c.before ? c.before : "", heldThen);
        EXPECT_EQ(std::vector<std::string>{"big"}, listTree(mTarget.path()));
        EXPECT_TRUE(content == readAll(mTarget / "big"));
        // Clears the name so that the next case starts from an empty folder.
        ASSERT_EQ(0, unlink((mTarget / "big").c_str()));
    }
}

TEST_F(DownloadFilePortalTest, ALocalFileChangedWhileCopiedAnswersFour) {
    // Fixed blocks of 1 KB match the 1024-byte chunks below, so the identical local file can
    // supply all 150 of them.
    initFolder({"plain", false, false, 0}, 1, 640000, true);
    std::vector<std::string> chunks;
    std::string whole;
    for (int i = 0; i < 150; ++i) {
        chunks.push_back(randomBytes(1024, 300 + i));
        whole += chunks.back();
    }
    putFile("local", {chunks});
    mTarget.writeFile("local", whole);
    ScriptedCallback callback;
    // The local file is chunked before its chunks are copied: change it then.
    callback.answer = [&](int, long long, long long) {
        // Opening for both reading and writing keeps the file from being cut to nothing. Byte 10
        // is set from the original content, not from the file, so repeated reports leave it
        // changed instead of flipping it back.
        std::fstream file(mTarget / "local", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file.put(static_cast<char>(~whole[10]));
        return 0;
    };
    EXPECT_EQ(4, download("local", docsFile("local", static_cast<long long>(whole.size())), OVERWRITE_ALWAYS,
                          &callback));
    EXPECT_FALSE(hasTempFile(mTarget.path()));
    // The download gives up with 4 and doesn't fetch the changed chunk from the portal in its
    // place.
    EXPECT_TRUE(chunkGets().empty());
}

TEST_F(DownloadFilePortalTest, ATargetThatIsAFolderFailsTheRename) {
    writeSource("dir", "content");
    upload({"dir"});
    mkdir((mTarget / "dir").c_str(), 0755);
    // An entry inside makes it possible to check afterwards that the folder was left as it was.
    mTarget.writeFile("dir/inside", "x");
    try {
        download("dir");
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        // A find result of 0 means that the message starts with this text. The names after it
        // contain the temporary folder's path, which changes from run to run.
        EXPECT_EQ(0u, e.getMessage().find("DownloadFile: Failed to rename file: old name ")) << e.getMessage();
    }
    EXPECT_FALSE(hasTempFile(mTarget.path()));
    EXPECT_EQ("x", mTarget.readFile("dir/inside"));
}

TEST_F(DownloadFilePortalTest, NamesNeverLeadOutsideTheTarget) {
    writeSource("x", "payload");
    upload({"x"});
    TempDir outside;
    // The link "a" leads out of the target into a real folder, so a download that followed it
    // would succeed and leave a file there.
    ASSERT_EQ(0, symlink(outside.path().c_str(), (mTarget / "a").c_str()));
    // The names climb with "..", start at the root, pass through the link, or contain a "." or an
    // empty part. The record is a good one, so the refusal is due to the name alone.
    for (const char* path : {"../x", "/abs", "a/../../x", "a/f", "a/sub/f", "./x", "b//x"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(download(path, cloudFile("x")), Exception);
        EXPECT_TRUE(listTree(outside.path()).empty());
    }
    EXPECT_EQ(std::vector<std::string>{"a"}, listTree(mTarget.path()));
    CloudFile record = cloudFile("x");
    // Now the other way round: the name asked for is harmless and the path in the record climbs
    // out.
    record.mPath = "Docs/../..";
    EXPECT_THROW(download("y", record), Exception);
    EXPECT_EQ(std::vector<std::string>{"a"}, listTree(mTarget.path()));
}

TEST_F(DownloadFilePortalTest, WholeFileGetWritesThePiecesInOrder) {
    writeSource("whole", randomBytes(700000, 10));
    upload({"whole"});
    CloudFile file = cloudFile("whole");
    // With no local version to reuse, the file is asked for as a whole instead of chunk by chunk.
    // That is why the block get counts stay empty at the end.
    file.mNoLocalVersion = true;
    ASSERT_EQ(0, download("whole", file));
    expectRestored("whole");
    EXPECT_TRUE(chunkGets().empty());
}

TEST_F(DownloadFilePortalTest, AnErrorInsideAPieceFailsAfterTheReplyIsRead) {
    writeSource("whole", randomBytes(700000, 11));
    upload({"whole"});
    tamper({{"kind", "error_217"}, {"occurrence", 2}, {"text", "disk full"}});
    CloudFile file = cloudFile("whole");
    file.mNoLocalVersion = true;
    try {
        download("whole", file);
        ADD_FAILURE() << "no failure";
    } catch (const MsgException& e) {
        EXPECT_EQ(1007, e.getCode());
        EXPECT_EQ("disk full", e.getMessage());
    }
    EXPECT_TRUE(listTree(mTarget.path()).empty());
    tamper({{"kind", "clear"}});
    ASSERT_EQ(0, download("whole", file)) << "the link is still in step";
    expectRestored("whole");
}

TEST_F(DownloadFilePortalTest, AStopDuringAWholeFileGetDrainsTheReply) {
    writeSource("whole", randomBytes(2 << 20, 12));
    upload({"whole"});
    ScriptedCallback callback;
    // Stops at the first report of content, while much of the 2 MiB reply is still to come. Unless
    // that rest is read, the next download would take it for its own answer.
    callback.answer = [](int files, long long, long long) { return files == 0 ? 5 : 0; };
    CloudFile file = cloudFile("whole");
    file.mNoLocalVersion = true;
    EXPECT_EQ(5, download("whole", file, OVERWRITE_ALWAYS, &callback));
    EXPECT_TRUE(listTree(mTarget.path()).empty());
    ASSERT_EQ(0, download("whole", file)) << "the abandoned reply was read on its own";
    expectRestored("whole");
}

// Runs the same downloads as a sync does: with folder data, a conflict handler and a changed-file
// handler, and with a PlacedItem that tells what was put at the name. The scripted handlers decide
// how each download goes.
class SyncDownloadTest : public DownloadFilePortalTest {
protected:
    // old is the record of the version known before, null unless a test gives one. What
    // DownloadFile says about a dropped conflict and the placed file is left in mDropped and
    // mPlaced.
    int syncDownload(const std::string& rel, CloudFile* old = nullptr) {
        CloudFile file = cloudFile(rel);
        bool dropped = false;
        const int rc = mSync->DownloadFile(
            FileDownload{&mFolder, rel, &file, old, &mTargetFs, &mTargetFs, "1", OVERWRITE_ALWAYS, false},
            DownloadSyncServices{&mFolderData, &mConflicts, &mChanged, nullptr, false}, nullptr, mStats, dropped,
            mPending, &mPlaced);
        mDropped = dropped;
        return rc;
    }
    RecordingConflictHandler mConflicts;
    ScriptedChangedHandler mChanged;
    SyncedFolder mFolderData;
    bool mDropped = false;
    PlacedItem mPlaced;
};

TEST_F(SyncDownloadTest, ConflictAnswersEndTheDownload) {
    writeSource("s", "synced");
    upload({"s"});
    // An answer other than 0 comes back as the download's own result. An answer of 0 without leave
    // to handle the file gives 6. Neither case writes anything.
    mConflicts.answer = 3;
    EXPECT_EQ(3, syncDownload("s"));
    EXPECT_TRUE(listTree(mTarget.path()).empty());
    mConflicts.answer = 0;
    mConflicts.setProceed = false;
    EXPECT_EQ(6, syncDownload("s"));
    EXPECT_TRUE(listTree(mTarget.path()).empty());
}

TEST_F(SyncDownloadTest, TheConflictHandlerGetsTheOwnersManagementStatus) {
    writeSource("s", "synced");
    upload({"s"});
    FixedStatus status;
    ASSERT_EQ(0, syncDownload("s"));
    mSync->setManagementStatus(&status);
    ASSERT_EQ(0, syncDownload("s"));
    // The handler was asked once in each download, first without a status and then with the one
    // set in between.
    EXPECT_EQ((std::vector<ManagementStatus*>{nullptr, &status}), mConflicts.statuses);
}

TEST_F(SyncDownloadTest, AnIdenticalLocalFileDropsTheConflict) {
    writeSource("s", randomBytes(300000, 13));
    upload({"s"});
    mTarget.writeFile("s", readAll(mSource / "s"));
    // A name here tells the download that there is a conflict; the empty default means none. It
    // stays set for the rest of the test.
    mConflicts.conflictName = "s (conflict)";
    // The same file: the download replaces it, and no deletion of it may be
    // recorded for the portal.
    EXPECT_EQ(0, syncDownload("s"));
    EXPECT_TRUE(mDropped);
    EXPECT_EQ(0, mConflicts.deleted);
    EXPECT_TRUE(mConflicts.created.empty());
    EXPECT_EQ(readAll(mSource / "s"), mTarget.readFile("s"));
    // Another file that took the name goes, its deletion recorded.
    mConflicts.otherLocalFile = true;
    EXPECT_EQ(0, syncDownload("s"));
    EXPECT_TRUE(mDropped);
    EXPECT_EQ(1, mConflicts.deleted);
    EXPECT_TRUE(mConflicts.created.empty());
    mConflicts.otherLocalFile = false;

    // Different contents: the local file is copied aside within its own
    // folder, not into a folder named after the file.
    mkdir((mSource / "sub").c_str(), 0755);
    mkdir((mTarget / "sub").c_str(), 0755);
    writeSource("sub/t", "portal words");
    upload({"sub/t"});
    mTarget.writeFile("s", "different");
    mTarget.writeFile("sub/t", "local words");
    EXPECT_EQ(0, syncDownload("s"));
    EXPECT_FALSE(mDropped);
    EXPECT_EQ(0, syncDownload("sub/t"));
    EXPECT_EQ((std::vector<std::string>{"Docs", "Docs/sub"}), mConflicts.created);
}

// What a user does to the name afterwards must not pass for the download:
// the caller records the file as it was put there.
TEST_F(SyncDownloadTest, TheFilePutAtTheNameIsReported) {
    writeSource("s", "synced words");
    upload({"s"});
    const CloudFile file = cloudFile("s");
    ASSERT_EQ(0, syncDownload("s"));
    struct stat info;
    ASSERT_EQ(0, lstat((mTarget / "s").c_str(), &info));
    // The inode has to be that of the file now at the name, so that the caller can later tell it
    // from another file put there.
    EXPECT_EQ(mPlaced.id.inode, static_cast<long long>(info.st_ino));
    // The content "synced words" is 12 bytes long.
    EXPECT_EQ(mPlaced.info.size, 12u);
    EXPECT_EQ(mPlaced.info.writeTime, file.mFileInfo.writeTime);
}

TEST_F(SyncDownloadTest, MovedAndDeletedFilesFollowTheSyncCache) {
    writeSource("s", "moving");
    upload({"s"});
    mChanged.renamedTo = "renamed";
    EXPECT_EQ(0, syncDownload("s"));
    EXPECT_EQ("moving", mTarget.readFile("renamed"));
    EXPECT_EQ(std::vector<std::string>{"renamed"}, listTree(mTarget.path()));

    // The handler reports a rename as long as this name is set, so it is cleared to leave the
    // deletion as the one change.
    mChanged.renamedTo.clear();
    mChanged.deleted = true;
    unlink((mTarget / "renamed").c_str());
    // A file deleted in the meantime isn't an error: the download answers 0 and writes nothing.
    EXPECT_EQ(0, syncDownload("s"));
    EXPECT_TRUE(listTree(mTarget.path()).empty());
}

TEST_F(SyncDownloadTest, ANewerLocalFileKeepsItsContent) {
    writeSource("s", "cloud");
    upload({"s"});
    mTarget.writeFile("s", "local edit");
    // Makes the handler report the local file as newer when the download asks. The portal's
    // version is then given up with an exception and the local edit stays.
    mConflicts.localNewer = true;
    CloudFile old = cloudFile("s");
    try {
        syncDownload("s", &old);
        ADD_FAILURE() << "no failure";
    } catch (const MsgException& e) {
        EXPECT_EQ(1010, e.getCode());
        EXPECT_EQ("File changed during sync download. Ignore cloud version", e.getMessage());
    }
    EXPECT_EQ("local edit", mTarget.readFile("s"));
    EXPECT_FALSE(hasTempFile(mTarget.path()));
}

TEST_F(DownloadFilePortalTest, CloudFileInputStreamReadsChunkByChunk) {
    initFolder({"plain", false, false, 0}, 1);
    const std::string a = randomBytes(1000, 20), b = randomBytes(1000, 21), c = randomBytes(1000, 22);
    putFile("three", {{a, b, c}});
    CloudFileInputStream stream(&mFolder, "1", "Docs", "three", mSync.get());
    char buffer[1024];
    std::string read;
    std::vector<int> steps;
    for (;;) {
        // Reads of 1024 bytes cross the 1000-byte chunks. The first takes a and 24 bytes of b, the
        // second the other 976 of b and 48 of c, and the third the last 952.
        const int n = stream.read(buffer, sizeof buffer);
        if (n == 0) break;
        steps.push_back(n);
        read.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ((std::vector<int>{1024, 1024, 952}), steps);
    EXPECT_TRUE(a + b + c == read);
    const std::map<std::string, int> gets = chunkGets();
    EXPECT_EQ(3u, gets.size());
    // Two reads take bytes from b and two from c, yet no chunk is fetched twice: the stream keeps
    // what the next read still needs.
    for (const auto& entry : gets) EXPECT_EQ(1, entry.second);
    // Offset 3000 is the end of the file, which gives 0 bytes and no error. The read without
    // arguments below returns the whole content, wherever earlier reads stopped.
    EXPECT_EQ(0, stream.read(buffer, 3000, 10));
    EXPECT_TRUE(a + b + c == stream.read());
}

TEST_F(DownloadFilePortalTest, CloudFileInputStreamMovesBetweenMapEntries) {
    initFolder({"plain", false, false, 0}, 1);
    const std::string a = randomBytes(800, 23), b = randomBytes(600, 24), c = randomBytes(900, 25);
    // The first map covers offsets 0 to 1399 (a up to 799, then b) and the second 1400 to 2299
    // (c).
    putFile("two", {{a, b}, {c}});
    CloudFileInputStream stream(&mFolder, "1", "Docs", "two", mSync.get());
    char buffer[64];
    // Offset 1500 lies 100 bytes into c, so the stream has to go straight to the second map.
    ASSERT_EQ(50, stream.read(buffer, 1500, 50));
    EXPECT_EQ(c.substr(100, 50), std::string(buffer, 50));
    ASSERT_EQ(20, stream.read(buffer, 790, 20)) << "back into the first entry";
    // From 790 on, 10 bytes are left of a and the other 10 come from the start of b.
    EXPECT_EQ(a.substr(790, 10) + b.substr(0, 10), std::string(buffer, 20));
    // The file ends at 2300, so a read of 64 bytes from 2290 is cut to the 10 that are left.
    EXPECT_EQ(10, stream.read(buffer, 2290, 64));

    // A file without map files has no content: both kinds of read have to end at once with
    // nothing.
    putFile("empty", {});
    CloudFileInputStream empty(&mFolder, "1", "Docs", "empty", mSync.get());
    EXPECT_EQ(0, empty.read(buffer, sizeof buffer));
    EXPECT_EQ("", empty.read());
}

}  // namespace
