// Stepwise downloads of single files against the test portal, through a
// concurrent download manager: every folder variant, replies out of order,
// storage URL chunks, tampered data, links, and the sync-mode end checks.
#include "common/Exception.h"
#include "common/LocalFS.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/ChangedFileHandler.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CompressionFactory.h"
#include "fileSync/FileConflictHandler.h"
#include "fileSync/FileSync.h"
#include "fileSync/PlacedItem.h"
#include "libcloudBackup/syncTransfer/PlacedFiles.h"
#include "libagent/ConsumersManager.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncEngine/FolderData.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadManager.h"
#include "libcloudBackup/syncTransfer/PendingSyncFile.h"
#include "tests/fileSync/PortalDocsFiles.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/libcloudBackup/FolderTestEngine.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

constexpr int kFolderId = 9;
// The same key goes into the folder on the client's side and into the files that tests put
// directly on the portal; with different keys the two would not match.
const std::string kKey(32, '\x3c');

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Different seeds
// give different chunks, which makes a chunk written at the wrong offset show up in the
// comparison.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// A file that cannot be opened reads as empty, so tests that care whether a file exists look at
// the directory or at lstat() as well.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names come in the order the directory yields them, so tests with several files sort them or put
// them in a map. A directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Looks for the prefix anywhere in the name, and at the top level of the directory alone.
bool hasTempFile(const std::string& dir) {
    for (const std::string& name : entries(dir))
        if (name.find(FSUtils::TEMP_PREFIX) != std::string::npos) return true;
    return false;
}

// Gives the upload threads the start lock they ask for and ignores their reports; the tests judge
// an upload by what can be downloaded afterwards.
class QuietManager : public BackupThreadManagerIface {
public:
    std::mutex& getStartLock() override { return mStart; }
    void setThreadFinished(int, const std::string&, bool) override {}
    void setThreadFinishedWithRetry(int, const std::string&) override {}
    void incrementFailedLocalFiles() override {}
    void incrementFailedFiles() override {}
    std::mutex mStart;
};

// Signals the end of one task.
class Done : public DownloadTaskCallback {
public:
    // Kept apart from the callback so that the test can wait on it without holding the Done object
    // it handed to the manager. One flag can serve several tasks, and then counts their ends.
    struct Flag {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
        bool waitFor(int wanted) {
            std::unique_lock<std::mutex> lock(mutex);
            // The count is checked under the lock, so an end that came before the wait is not
            // missed. After 120 seconds without enough ends the result is false.
            return changed.wait_for(lock, std::chrono::seconds(120), [&] { return count >= wanted; });
        }
    };
    explicit Done(Flag& flag) : mFlag(flag) {}
    void taskFinished() override {
        std::lock_guard<std::mutex> lock(mFlag.mutex);
        ++mFlag.count;
        // Notified with the lock still held: a waiter cannot return, and let the flag go out of
        // scope, before this call is through with it.
        mFlag.changed.notify_all();
    }

private:
    Flag& mFlag;
};

// A task whose one step holds the manager's scheduling worker at its gate.
class SchedulerHold : public ConcurrentDownloadTask_IF {
public:
    // Keeps the listener for later and asks for a single turn. The scheduling worker then calls
    // sendNextRequest(), which is where it gets stuck.
    void registerCloudDownload(TaskScheduler_IF* scheduler, DownloadCompletionListener* listener) override {
        mListener = listener;
        scheduler->scheduleMetaRequest(this, nullptr);
    }
    // While this waits at the gate, the worker that called it can serve no other task, so steps
    // registered meanwhile pile up. Reporting the end afterwards lets the manager finish the task
    // normally.
    bool sendNextRequest(RequestHandler*) override {
        gate.pass();
        mListener->downloadCompleted(this);
        return true;
    }
    void cancelDownload() override {}

    Gate gate;
    Done::Flag done;

private:
    DownloadCompletionListener* mListener = nullptr;
};

class Progress : public SyncProgCallback {
public:
    int updateTransferred(const std::string&, int files, long long bytes, long long) override {
        // Reported from inside the write of a chunk: holding here holds it.
        if (bytes > 0 && holdWrites) writes.pass();
        // Taken after the gate, not before: a write held there must not keep other callbacks from
        // the counters.
        std::lock_guard<std::mutex> lock(mutex);
        filesDone += files;
        written += bytes;
        return answer;
    }
    void releaseWrites() { writes.open(); }
    bool waitForHeldWrite() { return writes.waitForWaiters(1); }
    int eraseTransferred(long long bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        erased += bytes;
        return 0;
    }
    std::mutex mutex;
    int filesDone = 0;
    long long written = 0;
    long long erased = 0;
    // What updateTransferred() returns to the download: 0 lets it go on, while the 2 set by the
    // stop test ends it and becomes the task's result.
    int answer = 0;
    // Atomic because the test's thread sets it while download threads read it.
    std::atomic<bool> holdWrites{false};
    Gate writes;
};

class ScriptedConflicts : public FileConflictHandler {
public:
    // Approves each file, so that a download fails here only through what the hook did. The hook
    // runs before the verdict, which lets a test change the folder at this very moment or hold the
    // check.
    int handleConflicts(const ConflictCheck&, SyncKnowledge_IF*, ConflictVerdict& verdict) override {
        if (atCheck) atCheck();
        verdict.handleIt = true;
        return 0;
    }
    void createConflictedFile(CloudFile&, FolderData_IF*, const std::string&, SyncKnowledge_IF*) override {}
    bool deleteConflictedFile(CloudFile&, FolderData_IF*, long long, SyncKnowledge_IF*, bool) override { return true; }
    bool isFileSystemMoreUpdated(const std::string&, FSUtils::FileInfo&, CloudFile*) override { return localNewer; }
    bool localNewer = false;
    // Runs inside the last check before the file is put in place.
    std::function<void()> atCheck;
};

class ScriptedChanges : public ChangedFileHandler {
public:
    bool isFileDeleted(const CloudFile&) override {
        if (atDeletedCheck) atDeletedCheck();
        return deleted;
    }
    // On a rename the file's path is emptied and its name replaced in place, so the download goes
    // to the top of the target under the new name. An empty renamedTo means no rename and leaves
    // the file as it was.
    bool isFileRenamed(CloudFile& file) override {
        if (renamedTo.empty()) return false;
        file.mPath = "";
        file.mName = renamedTo;
        return true;
    }
    bool deleted = false;
    std::string renamedTo;
    std::function<void()> atDeletedCheck;
};

struct Variant {
    const char* name;
    bool compress;
    bool encrypt;
};

class PendingSyncFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenSSL takes its default CA file from this variable. It is set before the link is made,
        // so that the test portal's certificate can be verified.
        setenv("SSL_CERT_FILE", mPortal.caFile().c_str(), 1);
        mLink = std::make_unique<PortalLink>(mPort, mPortal.caFile(), "5.0.0");
        mSync = std::make_unique<FileSync>(&mLink->client(), mLink->factory(), 0, nullptr, false);
        initFolder();
    }
    void TearDown() override {
        // A case that failed while holding a write must not hold the stop.
        mProgress.releaseWrites();
        // The manager's workers use the tasks, the file sync and the link, so they stop first. The
        // file sync goes before the link because it holds a pointer to the link's client.
        mManager.stop();
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
        mFolderData.reset();
        // A process-wide instance; without the reset its state would pass on to the next test.
        ConsumersManager::resetInstance();
        unsetenv("SSL_CERT_FILE");
    }
    void initFolder(const Variant& variant = {"plain", false, false}, int blockKb = 64, bool fixed = false) {
        // Ends the former setup so that a test can call this again for other layers or chunking.
        // SetUp() has already made the plain folder with 64 KiB blocks, which suits tests that
        // need nothing special.
        mFolder.term();
        mFolder.init(kFolderId, variant.compress, variant.encrypt, kKey.data(), MockFilesOff,
                     FolderChunking{fixed, blockKb, 640000}, CompressionFactory::Gzip, "owner");
    }
    CloudFile sourceFile(const std::string& rel, const std::string& content, int mode = 0640) {
        const std::string path = mSource / rel;
        // The stream is a temporary, closed at the end of this statement. The content is therefore
        // on its way before the modification time is set, and writing it cannot change that time
        // again.
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), static_cast<mode_t>(mode));
        // The access time is left alone; the modification time gets a fixed value that the
        // download has to reproduce.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        CloudFile file;
        // Read after the mode and the time are set, since this is the information the portal will
        // hold for the file.
        FSUtils::getFileInfo(path.c_str(), file.mFileInfo, false, false);
        file.mPath = "Docs";
        file.mName = rel;
        file.mSize = static_cast<long long>(content.size());
        file.mListedSize = file.mSize;
        file.mAttributes = "Size=" + std::to_string(file.mSize) + "\nType=file\n";
        file.mGuid.device = "dev";
        // Counts up, so that files made in one test differ in their identity even when their
        // content is alike.
        file.mGuid.version = ++mGuid;
        return file;
    }
    // Puts the files up through the upload pipeline (the folder's layers apply).
    void upload(std::vector<CloudFile>& files) {
        QuietManager manager;
        mSync->clearUploadFiles();
        mSync->initThreads();
        std::thread sender, committer;
        {
            // Both threads are created with the manager's start lock held, so a thread that takes
            // this lock first cannot go ahead until both are in place.
            std::lock_guard<std::mutex> start(manager.getStartLock());
            sender = std::thread([&] { mSync->threadSendMissingBlocks(&manager, nullptr, "run"); });
            committer = std::thread([&] { mSync->threadBackupCommitFiles(&manager, nullptr, "run"); });
        }
        for (CloudFile& file : files) {
            auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
            EXPECT_EQ(0,
                      mSync->UploadFile({&mFolder, file.mName, &file, &mSourceFs, false, ""}, nullptr, nullptr, stats));
        }
        // Tells the two threads that no more files follow, so they can finish and be joined. When
        // this function returns, the files are on the portal and can be downloaded.
        mSync->setUploadFinished();
        sender.join();
        committer.join();
    }
    // localPath: where below the target the file goes; its name by default.
    std::unique_ptr<PendingSyncFile> makeTask(CloudFile file, FolderData* folderData = nullptr,
                                              CloudFile* localRecord = nullptr, const std::string& localPath = "") {
        // Two kinds of task come from here. Without folder data there is no conflict handler
        // either, and the file is restored with its cloud mode. With folder data the end checks of
        // a sync run and the file gets mode 0644. A null local record stands for a file that is
        // new here.
        const std::string path = localPath.empty() ? file.mName : localPath;
        return std::make_unique<PendingSyncFile>(
            &mLink->client(), mSync.get(),
            FileDownload{&mFolder, path, &file, localRecord, &mTargetFs, &mTargetFs, "1", OVERWRITE_ALWAYS, false},
            std::vector<SyncProgCallback*>{&mProgress},
            SyncedFolderDownload{folderData, folderData ? &mConflicts : nullptr, nullptr, new PortalSyncKnowledgeData(),
                                 true, &mPlacedFiles},
            mLink->client().getChunkThrottle());
    }
    // Registers the task and waits for its end.
    void run(PendingSyncFile& task) {
        // Lives on this stack frame, so the wait below also keeps it in place until the task has
        // reported. A failed assertion leaves just this helper, which is why callers still check
        // getResult().
        Done::Flag flag;
        ASSERT_TRUE(mManager.registerBgDownloadTask(&task, new Done(flag)));
        ASSERT_TRUE(flag.waitFor(1));
    }
    // Meant for assertion messages, which may ask about a task that has no exception.
    std::string failure(PendingSyncFile& task) {
        return task.getException() ? task.getException()->getMessage() : std::string("(none)");
    }
    // Tells how often each chunk was asked for and starts the count anew. Several tests call it
    // and drop the result, to forget requests made before the part they measure.
    std::map<std::string, int> chunkGets() {
        std::map<std::string, int> out;
        const JsonValue answer =
            mPortal.command({{"cmd", "cloudfs_block_gets"}, {"folder", kFolderId}, {"reset", true}});
        for (const auto& entry : answer["chunks"].asObject()) out[entry.first] = entry.second.asInt();
        return out;
    }
    // Distinct chunks asked for since the last reset, without a reset.
    size_t chunksAskedFor() {
        return mPortal.command({{"cmd", "cloudfs_block_gets"}, {"folder", kFolderId}})["chunks"].asObject().size();
    }
    // A file of chunks more than the request limit and the writes waiting
    // let out at once, its first write held; waits until the replies behind
    // that write have freed every request slot they can. The whole content.
    std::string startWithTheFirstWriteHeld() {
        initFolder({"plain", false, false}, 1, true);
        std::vector<std::string> chunks;
        std::string whole;
        // Four chunks more than can be asked for while a write is held. If the bound were missing,
        // the download would go on to those four and the count would exceed kUnheldChunks.
        for (size_t i = 0; i < kUnheldChunks + 4; ++i) {
            chunks.push_back(randomBytes(120000, 500 + static_cast<unsigned>(i)));
            whole += chunks.back();
        }
        putDocsFile(mPortal, kFolderId, kKey, "held", {chunks});
        // The count is cleared and the hold set before the task is registered, so that the very
        // first write is caught and each chunk request of this file is counted.
        chunkGets();
        mProgress.holdWrites = true;
        // Task and flag are members because the download is still running, with its write held,
        // when this helper returns to the test.
        mHeldTask = makeTask(docsFile("held", static_cast<long long>(whole.size())));
        EXPECT_TRUE(mManager.registerBgDownloadTask(mHeldTask.get(), new Done(mHeldDone)));
        EXPECT_TRUE(mProgress.waitForHeldWrite());
        EXPECT_TRUE(agenttest::eventually([&] { return chunksAskedFor() >= kUnheldChunks; }))
            << "the replies behind a held write wait for it";
        return whole;
    }
    // Sends the given fields with the command and the folder added. The kind selects what is
    // spoilt: a chunk, a map or the list of maps; "clear" takes such settings back.
    void tamper(const JsonValue::Object& fields) {
        JsonValue::Object message = fields;
        message["cmd"] = "cloudfs_tamper";
        message["folder"] = kFolderId;
        mPortal.command(message);
    }
    // Both sides have to change: the client is allowed to fetch directly from storage, and the
    // portal is told to answer with its storage address. useStorageUrls() stays in force until a
    // test sets both back.
    void useStorageUrls() {
        mLink->client().setDirectStorageMode(CLOUD_STORAGE_DIRECT_ON);
        mPortal.command({{"cmd", "cloudfs_download_form"}, {"form", "238"}, {"storage", mPortal.storage()}});
    }
    // Storage GETs per path since the start.
    std::map<std::string, int> storageGets() {
        // There is no reset, unlike chunkGets(). The portal is a member of the fixture, made anew
        // for each test, so the counts begin at zero there.
        std::map<std::string, int> out;
        for (const JsonValue& entry : mPortal.log({{"kind", "storage_request"}, {"method", "GET"}}))
            ++out[entry["path"].asString()];
        return out;
    }
    // Made at the first call and then shared by the sync-mode tasks of a test; TearDown() destroys
    // it once the manager's workers have stopped.
    FolderData* folderData() {
        if (!mFolderData)
            mFolderData = std::make_unique<FolderData>(&mEngine, kFolderId, "Docs", "/sync/Docs", mTarget.path(),
                                                       FolderScope{"private", "", "alice"}, false, true);
        return mFolderData.get();
    }

    TempDir mSource;
    TempDir mTarget;
    LocalFS mSourceFs{mSource.path(), false};
    LocalFS mTargetFs{mTarget.path(), false};
    TestPortal mPortal;
    // Initialised by a call on the portal, so the portal has to be declared above it. The two file
    // systems depend on their directories in the same way, and members are built in declaration
    // order.
    int mPort = mPortal.listen(TestPortal::Cert::Good);
    std::unique_ptr<PortalLink> mLink;
    std::unique_ptr<FileSync> mSync;
    CloudFolder mFolder;
    ConcurrentDownloadManager mManager{4, 4};
    Progress mProgress;
    ScriptedConflicts mConflicts;
    PlacedFiles mPlacedFiles;
    foldertest::TestSyncEngine mEngine;
    std::unique_ptr<FolderData> mFolderData;
    long long mGuid = 0;
    Done::Flag mHeldDone;
    // TearDown() stops the manager before the members are destroyed, so no worker is still using
    // this task when it goes.
    std::unique_ptr<PendingSyncFile> mHeldTask;
    // With one write held: the request slots, and those of the replies
    // handed to the write workers meanwhile.
    static constexpr size_t kUnheldChunks = PortalLink::kChunkRequestSlots + ConcurrentDownloadManager::kWriteDepth;
};

TEST_F(PendingSyncFileTest, DownloadsEverySizeInEveryFolderVariant) {
    const Variant variants[] = {{"plain", false, false}, {"gzip", true, false}, {"gzip+encrypted", true, true}};
    // An empty file, the smallest one with content, and one byte more than 256 KiB, which is four
    // times the folder's 64 KiB block size. The empty one comes first, so the chunk count cleared
    // before the loop is still untouched when it is checked.
    const size_t sizes[] = {0, 1, 262145};
    unsigned seed = 1;
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        // Sets the layers before the upload: the same folder object packs the data on the way up
        // and unpacks it on the way down.
        initFolder(variant);
        std::vector<CloudFile> files;
        std::vector<std::string> contents;
        for (size_t size : sizes) {
            contents.push_back(randomBytes(size, ++seed));
            files.push_back(sourceFile(std::string(variant.name) + "-" + std::to_string(size), contents.back()));
        }
        upload(files);
        chunkGets();
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].mName);
            auto task = makeTask(files[i]);
            run(*task);
            ASSERT_EQ(0, task->getResult()) << failure(*task);
            // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes
            // of random bytes.
            EXPECT_TRUE(contents[i] == readAll(mTarget / files[i].mName));
            struct stat info;
            ASSERT_EQ(0, lstat((mTarget / files[i].mName).c_str(), &info));
            EXPECT_EQ(1500000000, info.st_mtime);
            // The mask leaves out the file type bits. Mode 0640 is what sourceFile() set, and it
            // differs from the 0644 of a synced file, so the check tells the two ways apart.
            EXPECT_EQ(0640u, info.st_mode & 07777) << "a restore applies the cloud mode";
            // The file put at the name is the one the download reports.
            const PlacedItem* placed = task->getPlacedItem();
            ASSERT_TRUE(placed);
            EXPECT_EQ(placed->id.inode, static_cast<long long>(info.st_ino));
            EXPECT_TRUE(placed->id == FSUtils::getFileUniqueID((mTarget / files[i].mName).c_str()))
                << "the identity a later scan reads of the file";
            // The reported size and time are those of the finished file, not of a temporary one
            // still being written.
            EXPECT_EQ(placed->info.size, sizes[i]);
            EXPECT_EQ(placed->info.writeTime, 1500000000);
            // Told to the change listener as it will see the item, after the
            // rename that changed its status time.
            EXPECT_TRUE(mPlacedFiles.takeIfPlaced(files[i].mName, &info));
            if (sizes[i] == 0) {
                EXPECT_TRUE(chunkGets().empty()) << "an empty file asks for no chunk";
            }
        }
        EXPECT_FALSE(hasTempFile(mTarget.path()));
    }
}

TEST_F(PendingSyncFileTest, FilesAroundTheChunkSizeComeOutWholeOneAfterAnotherOnOneLink) {
    // Chunks of several reply frames, and one below the size the portal's
    // sending gathers: each reply is laid out where an earlier one was.
    constexpr size_t kChunk = 200000;
    constexpr size_t kGathered = 60000;
    // Sizes on both sides of a chunk's edge. 200001 bytes make two chunks, the second of one byte;
    // 600007 bytes make three full ones and one of 7. The last row repeats the single byte after
    // larger files, so anything left over from their replies would show.
    struct Case {
        const char* name;
        size_t size;
        size_t chunkSize;
    } cases[] = {
        {"one byte", 1, kChunk},
        {"a chunk less one", kChunk - 1, kChunk},
        {"a chunk", kChunk, kChunk},
        {"a chunk and one", kChunk + 1, kChunk},
        {"many chunks", 3 * kChunk + 7, kChunk},
        {"small chunks", 3 * kGathered + 1, kGathered},
        {"one byte again", 1, kChunk},
    };
    // With fixed chunking the folder does not choose the cuts; the chunks are the ones this test
    // makes below.
    initFolder({"plain", false, false}, 1, true);
    unsigned seed = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "around" + std::to_string(seed);
        const std::string whole = randomBytes(c.size, ++seed);
        std::vector<std::string> chunks;
        // substr() stops at the end of the content, so the last chunk may be short: 180001 bytes
        // in steps of 60000 give three full chunks and one of a single byte.
        for (size_t at = 0; at < whole.size(); at += c.chunkSize) chunks.push_back(whole.substr(at, c.chunkSize));
        putDocsFile(mPortal, kFolderId, kKey, name, {chunks});
        auto task = makeTask(docsFile(name, static_cast<long long>(whole.size())));
        run(*task);
        ASSERT_EQ(0, task->getResult()) << failure(*task);
        EXPECT_TRUE(whole == readAll(mTarget / name));
    }
}

TEST_F(PendingSyncFileTest, ChunksAnsweredOutOfOrderLandAtTheirOffsetsAndABadOneFailsTheFile) {
    // Chunks larger than a 64 KiB read are checked across several reads; the
    // bad chunk's flipped byte is its last one, past its first read.
    struct Case {
        const char* name;
        size_t chunkSize;
        int badChunk;
    } cases[] = {{"small chunks", 4096, -1}, {"chunks of several reads", 200000, -1},
                 {"a bad chunk of several reads", 200000, 2}};
    initFolder({"plain", false, false}, 1, true);
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "ooo" + std::to_string(++file);
        std::vector<std::string> chunks;
        std::string whole;
        for (int i = 0; i < 6; ++i) {
            // The seed depends on the file and on the position, 40 to 45 for the first file and 80
            // to 85 for the second, so no two chunks are alike and a swap cannot go unseen.
            chunks.push_back(randomBytes(c.chunkSize, 40 * file + i));
            whole += chunks.back();
        }
        const std::vector<std::string> ids = putDocsFile(mPortal, kFolderId, kKey, name, {chunks});
        // A badChunk of -1 means that none is spoilt, so the index is converted after this test.
        // For 2 the third chunk is tampered with.
        if (c.badChunk >= 0) tamper({{"kind", "chunk"}, {"chunk_id", ids[static_cast<size_t>(c.badChunk)]}});
        // All six chunk gets are held and answered last first; the map file
        // comes through the direct-access get (45), which is not held.
        mLink->client().setDirectStorageMode(CLOUD_STORAGE_DIRECT_ON);
        // The number held equals the number of chunks made above. The portal thus has all six
        // requests before it answers the first, and the file's first bytes arrive last.
        mPortal.transferScript({{"msg_type", 40}, {"hold", 6}});
        auto task = makeTask(docsFile(name, static_cast<long long>(whole.size())));
        run(*task);
        const auto gets = chunkGets();
        EXPECT_EQ(6u, gets.size());
        // One request for each chunk, in the failing case as well: a chunk that does not match is
        // not asked for again.
        for (const auto& entry : gets) EXPECT_EQ(1, entry.second);
        if (c.badChunk < 0) {
            ASSERT_EQ(0, task->getResult()) << failure(*task);
            EXPECT_TRUE(whole == readAll(mTarget / name));
        } else {
            EXPECT_EQ(3, task->getResult());
            EXPECT_EQ("Received an invalid chunk", failure(*task));
            // The task is destroyed before the directory is examined, so what is found then is
            // what a failed download really leaves behind.
            task.reset();
            const std::vector<std::string> left = entries(mTarget.path());
            // Searched by name, because the files of the two good cases are still in the target
            // directory.
            EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), name));
            EXPECT_FALSE(hasTempFile(mTarget.path()));
        }
    }
    // The counter runs over the three cases: two files were finished, and the failed one added
    // nothing.
    EXPECT_EQ(2, mProgress.filesDone);
}

TEST_F(PendingSyncFileTest, BadPortalDataFailsTheFileAndLeavesNothing) {
    initFolder({"plain", false, false}, 1);
    std::vector<std::string> chunks;
    // Twenty chunks of 1000 bytes make the 20000 bytes that a case assumes unless it names another
    // size; the four chunks of the small file make 4000.
    for (int i = 0; i < 20; ++i) chunks.push_back(randomBytes(1000, 100 + i));
    const std::vector<std::string> ids = putDocsFile(mPortal, kFolderId, kKey, "many", {chunks});
    // Small enough to be written on the reply worker.
    std::vector<std::string> few;
    for (int i = 0; i < 4; ++i) few.push_back(randomBytes(1000, 200 + i));
    const std::vector<std::string> fewIds = putDocsFile(mPortal, kFolderId, kKey, "few", {few});
    // A file without chunks. Its case asks for 20000 bytes all the same, so the empty map
    // contradicts the size.
    putDocsFile(mPortal, kFolderId, kKey, "nomap", {});
    std::string mapName;
    const JsonValue store = mPortal.command({{"cmd", "cloudfs_store"}, {"folder", kFolderId}})["store"];
    // The map's name is not known beforehand, so it is found by its number of chunks: 20 belongs
    // to "many", as "few" has 4.
    for (const auto& entry : store["maps"].asObject())
        if (entry.second.asInt() == 20) mapName = entry.first;
    struct Case {
        const char* name;
        const char* file;
        JsonValue::Object tampering;
        bool urls;
        std::string message;
        long long size = 20000;
    } cases[] = {
        {"tampered portal chunk", "many", {{"kind", "chunk"}, {"chunk_id", ids[7]}}, false, "Received an invalid chunk"},
        {"tampered chunk of a small file", "few", {{"kind", "chunk"}, {"chunk_id", fewIds[2]}}, false,
         "Received an invalid chunk", 4000},
        {"tampered URL chunk", "many", {{"kind", "chunk"}, {"chunk_id", ids[7]}}, true, "Received an invalid chunk"},
        {"tampered map", "many", {{"kind", "map"}, {"map_name", mapName}}, false, "Map file data is incorrect"},
        {"tampered map with URLs", "many", {{"kind", "map"}, {"map_name", mapName}}, true,
         "Map file data is incorrect"},
        {"empty map for a non-empty file", "nomap", {}, false, "Empty map file for: Docs/nomap"},
        {"no map list", "many", {{"kind", "no_list"}}, false,
         "File many can't be downloaded from portal. Try to upgrade portal version."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.urls) useStorageUrls();
        if (!c.tampering.empty()) tamper(c.tampering);
        auto task = makeTask(docsFile(c.file, c.size));
        run(*task);
        // The cases differ in where the bad data comes in and in the message, but not in the
        // outcome: result 3 and an empty target, with neither the file nor a temporary one.
        EXPECT_EQ(3, task->getResult());
        EXPECT_EQ(c.message, failure(*task));
        task.reset();
        EXPECT_TRUE(entries(mTarget.path()).empty());
        // Later rows use the same chunk and the same map again, so the same tampering is sent a
        // second time to turn the flipped data back. The missing list is a setting, not changed
        // data, and ends with the "clear" below.
        if (!c.tampering.empty() && c.tampering.at("kind").asString() != "no_list") tamper(c.tampering);
        tamper({{"kind", "clear"}});
        // Rows with storage URLs stand between rows without them, so the client's mode and the
        // portal's form of answer both go back after each row.
        mLink->client().setDirectStorageMode(CLOUD_STORAGE_BLOCK_LIST);
        mPortal.command({{"cmd", "cloudfs_download_form"}, {"form", "239"}});
    }
}

TEST_F(PendingSyncFileTest, StorageUrlChunksOfAnEncryptedGzipFolderDecode) {
    // Blocks of 4 KiB cut the 200000 bytes into a number of chunks, so more than one storage
    // request can be expected below.
    initFolder({"gzip+encrypted", true, true}, 4);
    const std::string content = randomBytes(200000, 77);
    std::vector<CloudFile> files{sourceFile("viaurl", content)};
    upload(files);
    useStorageUrls();
    chunkGets();
    auto task = makeTask(files[0]);
    run(*task);
    ASSERT_EQ(0, task->getResult()) << failure(*task);
    EXPECT_TRUE(content == readAll(mTarget / "viaurl"));
    // The count was cleared after the upload, so it covers this download alone. Together with the
    // storage requests it shows which way the chunks came.
    EXPECT_TRUE(chunkGets().empty()) << "no chunk came over the portal connection";
    const auto gets = storageGets();
    EXPECT_GT(gets.size(), 1u);
    // Each storage path was fetched once, so no chunk was asked for twice.
    for (const auto& entry : gets) EXPECT_EQ(1, entry.second) << entry.first;
}

TEST_F(PendingSyncFileTest, LinksAreMadeThroughATemporaryNameUpTo2047Bytes) {
    // The lengths stand on both sides of the limit: a target of 2047 bytes is still made into a
    // link, one of 2048 fails.
    const struct {
        size_t length;
        bool made;
    } cases[] = {{1, true}, {2047, true}, {2048, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string target(c.length, 't');
        const std::string name = "link" + std::to_string(c.length);
        // The link's target travels as the content of the file, here in one chunk; the type set
        // below makes the task create a link from it.
        putDocsFile(mPortal, kFolderId, kKey, name, {{target}});
        // Something already at the path: a link replaces it, a failure keeps it.
        std::ofstream(mTarget / name) << "old";
        CloudFile file = docsFile(name, static_cast<long long>(c.length));
        file.mFileInfo.type = FSUtils::LINK_TYPE;
        auto task = makeTask(file);
        run(*task);
        // Larger than the longest target tried, so readlink() could not cut off a link that should
        // not have been made.
        char buffer[4096] = {};
        // Gives -1 for the case that fails, as the path then still holds the regular file; that
        // branch does not use the result.
        const ssize_t read = readlink((mTarget / name).c_str(), buffer, sizeof buffer);
        if (c.made) {
            ASSERT_EQ(0, task->getResult()) << failure(*task);
            EXPECT_EQ(target, std::string(buffer, read > 0 ? static_cast<size_t>(read) : 0));
            EXPECT_FALSE(task->getPlacedItem()) << "no regular file was put there";
        } else {
            EXPECT_EQ(3, task->getResult());
            EXPECT_EQ("Failed to write data - buffer is full", failure(*task));
            // The old file is still whole, which shows that the path is not cleared before the
            // link is ready to replace it.
            EXPECT_EQ("old", readAll(mTarget / name));
        }
        EXPECT_FALSE(hasTempFile(mTarget.path()));
    }
}

TEST_F(PendingSyncFileTest, SyncEndChecksKeepLocalEditsDeletionsAndRenames) {
    putDocsFile(mPortal, kFolderId, kKey, "f", {{"cloud bytes"}});
    // The record of the local copy: "local" has 5 bytes, while "cloud bytes" has the 11 that the
    // task is told to expect.
    CloudFile local = docsFile("f", 5);
    // A newer local file wins and the task ends with 3. A deletion also wins but counts as success
    // with nothing placed, and after a rename the cloud's bytes go to the new name, "g".
    struct Case {
        const char* name;
        bool localNewer;
        bool deleted;
        bool localExists;
        std::string renamedTo;
        int result;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"plain sync download", false, false, true, "", 0, {{"f", "cloud bytes"}}},
        {"edited locally meanwhile", true, false, true, "", 3, {{"f", "local"}}},
        {"deleted locally", false, true, false, "", 0, {}},
        {"renamed locally", false, false, false, "g", 0, {{"g", "cloud bytes"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one target directory, so what the case before left there, "f" or "g",
        // has to go first.
        for (const std::string& entry : entries(mTarget.path())) unlink((mTarget / entry).c_str());
        if (c.localExists) std::ofstream(mTarget / "f") << "local";
        mConflicts.localNewer = c.localNewer;
        auto task = makeTask(docsFile("f", 11), folderData(), &local);
        auto changes = std::make_unique<ScriptedChanges>();
        changes->deleted = c.deleted;
        changes->renamedTo = c.renamedTo;
        task->setChangedFileHandler(std::move(changes));
        run(*task);
        EXPECT_EQ(c.result, task->getResult()) << failure(*task);
        // A map, so that the comparison covers names and contents together and does not depend on
        // the directory's order.
        std::map<std::string, std::string> found;
        for (const std::string& entry : entries(mTarget.path())) found[entry] = readAll(mTarget / entry);
        EXPECT_EQ(c.expected, found);
        if (c.result == 0 && !c.expected.empty()) {
            struct stat info;
            ASSERT_EQ(0, stat((mTarget / c.expected.begin()->first).c_str(), &info));
            EXPECT_EQ(0644u, info.st_mode & 07777) << "a synced file gets 0644";
        }
    }
}

// A new file's name may be taken by a user's file, not in the sync cache
// yet, at any moment of the download: every moment before the downloaded
// file is in place keeps the user's, and the portal's version waits for its
// next offer.
TEST_F(PendingSyncFileTest, AFileMadeAtANewFilesPlaceAtAnyPointOfItsDownloadIsKept) {
    putDocsFile(mPortal, kFolderId, kKey, "n", {{"cloud bytes"}});
    enum class Moment { WhileItComesDown, AtTheDeletedCheck, AtTheConflictCheck };
    struct Case {
        const char* name;
        Moment moment;
    } cases[] = {
        {"made while the file comes down", Moment::WhileItComesDown},
        {"made while the queue is asked whether the file was deleted", Moment::AtTheDeletedCheck},
        {"made during the conflict check, the last one before the rename", Moment::AtTheConflictCheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& entry : entries(mTarget.path())) unlink((mTarget / entry).c_str());
        // Plays the user who saves a file under the same name. It is run directly or from one of
        // the two hooks, depending on the moment of the case.
        const auto makeLocal = [&] { std::ofstream(mTarget / "n") << "made here"; };
        // The null local record makes this a new file: the sync knows of nothing at that place, so
        // whatever is found there belongs to the user.
        auto task = makeTask(docsFile("n", 11), folderData(), nullptr);
        auto changes = std::make_unique<ScriptedChanges>();
        // The task already exists but is not registered yet, so for it the file appears after its
        // start, and no hook is needed.
        if (c.moment == Moment::WhileItComesDown) makeLocal();
        if (c.moment == Moment::AtTheDeletedCheck) changes->atDeletedCheck = makeLocal;
        if (c.moment == Moment::AtTheConflictCheck) mConflicts.atCheck = makeLocal;
        task->setChangedFileHandler(std::move(changes));
        run(*task);
        // The handler belongs to the fixture and outlives the case, so the hook is removed before
        // it could run in another one.
        mConflicts.atCheck = nullptr;
        EXPECT_EQ(3, task->getResult());
        EXPECT_EQ("File changed during sync download. Ignore cloud version", failure(*task));
        // The user's file is the sole entry, so the downloaded data was removed together with its
        // temporary name.
        EXPECT_EQ(std::vector<std::string>{"n"}, entries(mTarget.path())) << "no temporary file is left either";
        EXPECT_EQ("made here", readAll(mTarget / "n"));
        EXPECT_FALSE(task->getPlacedItem());
    }
}

TEST_F(PendingSyncFileTest, ANewFileDeletedOnThePortalDuringItsDownloadIsNotPutAtItsName) {
    putDocsFile(mPortal, kFolderId, kKey, "gone", {{"cloud bytes"}});
    auto task = makeTask(docsFile("gone", 11), folderData(), nullptr);
    auto changes = std::make_unique<ScriptedChanges>();
    changes->deleted = true;
    task->setChangedFileHandler(std::move(changes));
    run(*task);
    // A deletion during the download is not an error: the task ends with 0, and the missing placed
    // item is what tells that no file was put there.
    EXPECT_EQ(0, task->getResult()) << failure(*task);
    EXPECT_EQ(std::vector<std::string>{}, entries(mTarget.path()));
    EXPECT_FALSE(task->getPlacedItem());
}

// Every file of a folder finds the folder by its name again: a user who
// removes or renames it between two files (or during one) gets no file of
// the portal's in the folder's new place, and no folder made again.
TEST_F(PendingSyncFileTest, AFolderRemovedOrRenamedBetweenTwoOfItsFilesTakesNoFileOfItsOld) {
    putDocsFile(mPortal, kFolderId, kKey, "a", {{"first file"}});
    putDocsFile(mPortal, kFolderId, kKey, "b", {{"second file"}});
    enum class Change { Removed, Renamed };
    struct Case {
        const char* name;
        Change change;
        bool startedBefore;
    } cases[] = {
        {"removed before the second file started", Change::Removed, false},
        {"removed while the second file came down", Change::Removed, true},
        {"renamed before the second file started", Change::Renamed, false},
        {"renamed while the second file came down", Change::Renamed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The star stands outside the quotes so that the shell still expands it. With nothing to
        // match, the force option makes rm succeed anyway, which the first case relies on.
        ASSERT_EQ(0, std::system(("rm -rf '" + mTarget.path() + "'/*").c_str()));
        ASSERT_EQ(0, mkdir((mTarget / "sub").c_str(), 0755));
        auto first = makeTask(docsFile("a", 10), folderData(), nullptr, "sub/a");
        run(*first);
        // Asserted because the cases are about a folder that has already taken a file; without
        // that the second download would prove nothing.
        ASSERT_EQ(0, first->getResult()) << failure(*first);
        ASSERT_EQ("first file", readAll(mTarget / "sub/a"));
        std::unique_ptr<PendingSyncFile> second;
        // Here the task is built while the folder still exists, and the folder changes before the
        // task is registered. In the other cases it is built after the change.
        if (c.startedBefore) second = makeTask(docsFile("b", 11), folderData(), nullptr, "sub/b");
        if (c.change == Change::Removed)
            ASSERT_EQ(0, std::system(("rm -rf '" + (mTarget / "sub") + "'").c_str()));
        else
            ASSERT_EQ(0, rename((mTarget / "sub").c_str(), (mTarget / "moved").c_str()));
        if (!second) second = makeTask(docsFile("b", 11), folderData(), nullptr, "sub/b");
        run(*second);
        // Which failure it is does not matter here, just that it is not reported as a success.
        EXPECT_NE(0, second->getResult()) << "the file has no folder to go to";
        EXPECT_FALSE(second->getPlacedItem());
        if (c.change == Change::Removed) {
            // An empty target also means that the folder was not created again to hold the file.
            EXPECT_EQ(std::vector<std::string>{}, entries(mTarget.path()));
        } else {
            EXPECT_EQ(std::vector<std::string>{"moved"}, entries(mTarget.path()));
            // The folder under its new name keeps the first file and does not receive the second.
            EXPECT_EQ(std::vector<std::string>{"a"}, entries(mTarget / "moved"));
        }
    }
}

// The checks and the rename at a file's end never hold back the next
// file's requests: while the first file stands in its last check, the
// second one's chunk is asked for; both are then put in place, one after
// the other.
TEST_F(PendingSyncFileTest, AFileHeldInItsLastCheckLetsTheNextOneAskForItsChunk) {
    putDocsFile(mPortal, kFolderId, kKey, "first", {{"first bytes"}});
    putDocsFile(mPortal, kFolderId, kKey, "second", {{"second bytes"}});
    chunkGets();
    Gate check;
    std::atomic<int> checks{0};
    mConflicts.atCheck = [&] {
        // The counter is 0 for the first check alone, so the second file passes this point without
        // waiting.
        if (checks++ == 0) check.pass();
    };
    // Opens the gate when a failed assertion leaves the test early. The manager's stop in
    // TearDown() would otherwise wait for a worker that stands there.
    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open{check};
    Done::Flag done;
    auto first = makeTask(docsFile("first", 11), folderData(), nullptr);
    first->setChangedFileHandler(std::make_unique<ScriptedChanges>());
    ASSERT_TRUE(mManager.registerBgDownloadTask(first.get(), new Done(done)));
    ASSERT_TRUE(check.waitForWaiters(1));
    // The first file's one chunk. The count was cleared above, so the 2 expected later must
    // include the second file's request.
    EXPECT_EQ(1u, chunksAskedFor());

    auto second = makeTask(docsFile("second", 12), folderData(), nullptr);
    second->setChangedFileHandler(std::make_unique<ScriptedChanges>());
    ASSERT_TRUE(mManager.registerBgDownloadTask(second.get(), new Done(done)));
    EXPECT_TRUE(agenttest::eventually([&] { return chunksAskedFor() == 2; }))
        << "the second file waits behind the first one's last check";
    // The second file's data may come in, but its last check has not begun: the ends of files are
    // handled one at a time.
    EXPECT_EQ(1, checks.load()) << "the second file's last check waits for the first one's";
    check.open();
    ASSERT_TRUE(done.waitFor(2));
    // The hook refers to the gate and the counter on this stack, so it is taken out before they
    // are gone.
    mConflicts.atCheck = nullptr;
    EXPECT_EQ(0, first->getResult()) << failure(*first);
    EXPECT_EQ(0, second->getResult()) << failure(*second);
    std::vector<std::string> placed = entries(mTarget.path());
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), placed);
    EXPECT_EQ("first bytes", readAll(mTarget / "first"));
    EXPECT_EQ("second bytes", readAll(mTarget / "second"));
}

TEST_F(PendingSyncFileTest, ACancelledTaskEndsWithOneAndAReinitialisedOneDownloadsAgain) {
    putDocsFile(mPortal, kFolderId, kKey, "again", {{"first", "second"}});
    // Leaves one type of request without an answer, so the download cannot finish before it is
    // cancelled.
    mPortal.transferScript({{"msg_type", 135}, {"action", "silence"}});
    auto task = makeTask(docsFile("again", 11));
    Done::Flag flag;
    ASSERT_TRUE(mManager.registerBgDownloadTask(task.get(), new Done(flag)));
    task->cancelDownload();
    // The result is already 1 when cancelDownload() returns; the callback is not waited for until
    // the manager has been stopped.
    EXPECT_EQ(1, task->getResult());
    mManager.stop();
    EXPECT_TRUE(flag.waitFor(1));
    // The same message type without an action, so that it is answered again for the second
    // attempt.
    mPortal.transferScript({{"msg_type", 135}});
    mManager.reset();
    task->reInit();
    // After reInit() the result is 3, the same as for a failure, so a task that has not been run
    // cannot pass for a finished one.
    EXPECT_EQ(3, task->getResult());
    run(*task);
    ASSERT_EQ(0, task->getResult()) << failure(*task);
    // The two chunks in order and nothing else: the first attempt left no part of itself in the
    // file.
    EXPECT_EQ("firstsecond", readAll(mTarget / "again"));
    EXPECT_FALSE(hasTempFile(mTarget.path()));
}

TEST_F(PendingSyncFileTest, AStopThroughTheProgressCallbackEndsWithItsStatus) {
    initFolder({"plain", false, false}, 64);
    std::vector<CloudFile> files{sourceFile("big", randomBytes(1 << 20, 9))};
    upload(files);
    // Set before the task starts, so the first progress report already asks it to stop. The file
    // of 1 MiB is made of several blocks, which leaves work to be stopped.
    mProgress.answer = 2;
    auto task = makeTask(files[0]);
    run(*task);
    // The callback's own number, different from 1 for a cancelled task and 3 for a failed one.
    EXPECT_EQ(2, task->getResult());
    task.reset();
    EXPECT_TRUE(entries(mTarget.path()).empty());
}

TEST_F(PendingSyncFileTest, AHeldWriteLeavesTheRepliesBehindItGoingUpToABound) {
    const std::string whole = startWithTheFirstWriteHeld();
    // The helper has waited until at least this many chunks were asked for; equality adds the
    // upper bound. The number is the request slots plus the replies that the write workers may
    // hold.
    EXPECT_EQ(kUnheldChunks, chunksAskedFor()) << "the chunks held for the write workers are bounded";
    mProgress.releaseWrites();
    ASSERT_TRUE(mHeldDone.waitFor(1));
    ASSERT_EQ(0, mHeldTask->getResult()) << failure(*mHeldTask);
    EXPECT_TRUE(whole == readAll(mTarget / "held"));
    // The four chunks that were kept back are asked for once the writes go on, so the count
    // reaches the whole file.
    EXPECT_EQ(kUnheldChunks + 4, chunkGets().size());
}

// The agent runs sixteen background downloads at once, all through the
// client's one chunk-request limit: together they hold no more chunks than
// one download does, whatever the number of slots.
TEST_F(PendingSyncFileTest, SixteenDownloadsAtOnceHoldNoMoreChunksThanOne) {
    constexpr int kDownloads = 16;
    constexpr int kChunksEach = 4;
    initFolder({"plain", false, false}, 1, true);
    std::vector<std::string> contents;
    for (int file = 0; file < kDownloads; ++file) {
        std::vector<std::string> chunks;
        std::string whole;
        for (int i = 0; i < kChunksEach; ++i) {
            // The seed counts on across the files: chunk 3 of file 2 gets 900 + 4 * 2 + 3 = 911.
            // No two chunks of the sixteen files are the same.
            chunks.push_back(randomBytes(120000, 900 + static_cast<unsigned>(kChunksEach * file + i)));
            whole += chunks.back();
        }
        putDocsFile(mPortal, kFolderId, kKey, "many" + std::to_string(file), {chunks});
        contents.push_back(whole);
    }
    // Clears the count, so the bound checked below covers the requests of these downloads alone.
    chunkGets();
    // Every download's first step queued before any runs: the steps that
    // ask for map lists and map files then all go out before any chunk's,
    // so no held write stands before a map reply and each download asks.
    SchedulerHold hold;
    // A manager of its own, since this test needs a place for each of the sixteen downloads and
    // the fixture's is made with other numbers.
    ConcurrentDownloadManager manager(kDownloads, 1);
    // Declared after the manager: a failed assertion lets the held worker
    // and writes go before the manager waits for its workers.
    struct ReleaseWrites {
        Progress& progress;
        Gate& scheduler;
        ~ReleaseWrites() {
            scheduler.open();
            progress.releaseWrites();
        }
    } release{mProgress, hold.gate};
    ASSERT_TRUE(manager.registerOnDemandDownloadTask(&hold, new Done(hold.done)));
    // The other tasks are registered after this wait. Sooner, the worker might still take up one
    // of them before it is held.
    ASSERT_TRUE(hold.gate.waitForWaiters(1));
    mProgress.holdWrites = true;
    Done::Flag done;
    std::vector<std::unique_ptr<PendingSyncFile>> tasks;
    for (int file = 0; file < kDownloads; ++file) {
        // The files have the same length, 4 chunks of 120000 bytes, so the first one's size serves
        // for each of them.
        tasks.push_back(makeTask(docsFile("many" + std::to_string(file), static_cast<long long>(contents[0].size()))));
        ASSERT_TRUE(manager.registerBgDownloadTask(tasks.back().get(), new Done(done)));
    }
    hold.gate.open();
    ASSERT_TRUE(mProgress.waitForHeldWrite());
    EXPECT_TRUE(agenttest::eventually([&] { return chunksAskedFor() >= kUnheldChunks; }));
    // The same number as for a single download: the limit belongs to the client that the tasks
    // share and not to the task.
    EXPECT_EQ(kUnheldChunks, chunksAskedFor()) << "the chunks of all downloads share one bound";
    mProgress.releaseWrites();
    ASSERT_TRUE(done.waitFor(kDownloads));
    for (int file = 0; file < kDownloads; ++file) {
        const std::string name = "many" + std::to_string(file);
        SCOPED_TRACE(name);
        ASSERT_EQ(0, tasks[static_cast<size_t>(file)]->getResult()) << failure(*tasks[static_cast<size_t>(file)]);
        EXPECT_TRUE(contents[static_cast<size_t>(file)] == readAll(mTarget / name));
    }
    // 16 * 4 = 64 different chunks, so each download went on to its end after the release.
    EXPECT_EQ(static_cast<size_t>(kDownloads * kChunksEach), chunkGets().size());
    // The tasks were declared after the manager and are destroyed before it, so the workers are
    // stopped while the tasks still exist.
    manager.stop();
}

TEST_F(PendingSyncFileTest, AWriteDroppedByAStopFailsTheFileAndLeavesNothing) {
    startWithTheFirstWriteHeld();
    // The stop drops the write queued behind the held one, then waits for
    // the held one.
    std::thread stopper([&] { mManager.stop(); });
    // The exception appears while the first write is still held, so it comes from the dropped
    // write and not from the held one.
    EXPECT_TRUE(agenttest::eventually([&] { return mHeldTask->getException() != nullptr; }));
    mProgress.releaseWrites();
    stopper.join();
    EXPECT_EQ("The download stopped before a chunk was written", failure(*mHeldTask));
    // Result and message have different sources: the cancel sets the 1, the dropped write supplies
    // the exception.
    EXPECT_EQ(1, mHeldTask->getResult()) << "the stop cancels the task";
    mHeldTask.reset();
    EXPECT_TRUE(entries(mTarget.path()).empty());
}

}  // namespace

namespace {

// Passes the mount point of the small disk to the child process. When it is not set, as in a
// normal run, the child case skips itself.
constexpr const char* kDiskFullRoot = "ZOVRA_DISK_FULL_ROOT";

// A 20 MiB file into a 16 MiB tmpfs, in a private mount namespace: the
// child case below runs there and its exit status tells.
TEST(PendingSyncFileDiskFullTest, AFileLargerThanTheDiskFailsWith1007AndLeavesNothing) {
    if (!privatemounts::childCanMount()) GTEST_SKIP() << "no private mount namespace (unshare -m) on this machine";
    TempDir dir;
    const std::string root = dir / "small";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    // The path travels in the variable, so it needs no quoting inside the nested command. The
    // binary is named by this process's id, as /proc/self would mean the shell there. The log lies
    // beside the mount point, not in it, because a file on the private tmpfs could not be read
    // from here.
    const std::string command = "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=16m tmpfs \"$" +
                                std::string(kDiskFullRoot) +
                                "\" && exec /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=PendingSyncFileTest.DiskFullChild >\"$" +
                                std::string(kDiskFullRoot) + "\".log 2>&1'";
    setenv(kDiskFullRoot, root.c_str(), 1);
    // Through exec the test binary replaces the inner shell, so its exit status is the one that
    // arrives here.
    const int status = ::system(command.c_str());
    unsetenv(kDiskFullRoot);
    EXPECT_EQ(0, status) << readAll(root + ".log").substr(0, 4000);
    const std::string log = readAll(root + ".log");
    // Exit status 0 alone would not do, because a skipped case gives it as well. The line counts
    // the passed tests and so proves that the case ran.
    EXPECT_NE(std::string::npos, log.find("[  PASSED  ] 1 test")) << "the child case ran";
}

TEST_F(PendingSyncFileTest, DiskFullChild) {
    const char* small = std::getenv(kDiskFullRoot);
    if (!small) GTEST_SKIP() << "run by PendingSyncFileDiskFullTest only";
    // 20971520 bytes against the 16777216 of the disk. The source file and the upload use the
    // ordinary temporary directory, so the lack of space hits the download alone.
    std::vector<CloudFile> files{sourceFile("twenty", randomBytes(20 << 20, 5))};
    upload(files);
    LocalFS smallFs(small, false);
    // Declared before the task, like the small file system, so that both outlive the pointers to
    // them that the task is given.
    CloudFile file = files[0];
    // Built by hand because makeTask() is tied to the fixture's target directory. There is no
    // folder data, so this is a plain restore.
    PendingSyncFile task(&mLink->client(), mSync.get(),
                         FileDownload{&mFolder, "twenty", &file, nullptr, &smallFs, &smallFs, "1", OVERWRITE_ALWAYS,
                                      false},
                         std::vector<SyncProgCallback*>{&mProgress},
                         SyncedFolderDownload{nullptr, nullptr, nullptr, new PortalSyncKnowledgeData(), true},
                         mLink->client().getChunkThrottle());
    run(task);
    EXPECT_EQ(3, task.getResult());
    ASSERT_NE(nullptr, task.getException());
    EXPECT_EQ(DownloadTaskException::MSG_EXCEPTION, task.getException()->getKind());
    // The failure has to keep its kind and its code on the way from the write to the task; a
    // caller could not tell a full disk from other failures by the result 3 alone.
    EXPECT_EQ(1007, task.getException()->getCode());
    EXPECT_EQ("No available Disk Space", task.getException()->getMessage());
    EXPECT_TRUE(entries(small).empty()) << "no temporary file, no target";
    try {
        // Throws the stored failure again in its original type with the code intact. An exception
        // of another type would leave the test body and fail it.
        task.getException()->rethrow();
    } catch (const MsgException& e) {
        EXPECT_EQ(1007, e.getCode());
    }
}

}  // namespace
