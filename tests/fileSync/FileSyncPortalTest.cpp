// The upload pipeline against the test portal: UploadFile, the sender and
// the commit thread in both modes, checked through the portal's log and
// store and through recording callbacks.
#include "common/BufferInputStream.h"
#include "common/LocalFS.h"
#include "common/StringUtils.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/BlockPreparer.h"
#include "fileSync/ChunkHasher.h"
#include "fileSync/CloudCache.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CommittedRows.h"
#include "fileSync/FileLockedHandler.h"
#include "fileSync/FileSync.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/PortalErrorHandler.h"
#include "fileSync/SyncCacheReader_IF.h"
#include "fileSync/SyncCacheWriter_IF.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr int kFolderId = 7;
constexpr int kBigFile = 10 << 20;

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

struct Ended {
    std::string name;
    std::string path;
    int status;
    std::string message;
};

class RecordingCallback : public SyncProgCallback {
public:
    int updateTransferred(const std::string&, int files, long long bytes, long long sentBytes) override {
        std::lock_guard<std::mutex> lock(mMutex);
        transferredFiles += files;
        progress.push_back({bytes, sentBytes});
        return stopAfter >= 0 && static_cast<int>(progress.size()) > stopAfter ? RS_SYNC_CANCELLED : 0;
    }
    eRSSyncStatus getSyncStatus() override { return RS_SYNC_OK; }
    void fileEnded(const std::string&, const std::string& name, const std::string& path, const tDateTime&,
                   eRSSyncStatus status, const std::string& message, const FileSyncStatistics&, const bool&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ended.push_back({name, path, status, message});
    }
    void fileSyncEnded(const SyncedFolderRef&, const std::string& name, const std::string& path, const tDateTime&,
                       eRSSyncStatus status, const std::string& message, const FileSyncStatistics&, const bool&,
                       eSyncDirection) override {
        std::lock_guard<std::mutex> lock(mMutex);
        syncEnded.push_back({name, path, status, message});
    }
    std::vector<Ended> endedFiles() {
        std::lock_guard<std::mutex> lock(mMutex);
        return ended;
    }
    std::vector<Ended> syncEndedFiles() {
        std::lock_guard<std::mutex> lock(mMutex);
        return syncEnded;
    }
    // The same in the order of the files' names, for runs that end them in
    // either order.
    std::vector<Ended> syncEndedByName() {
        std::vector<Ended> byName = syncEndedFiles();
        std::sort(byName.begin(), byName.end(), [](const Ended& a, const Ended& b) { return a.name < b.name; });
        return byName;
    }

    std::mutex mMutex;
    int transferredFiles = 0;
    int stopAfter = -1;
    std::vector<std::pair<long long, long long>> progress;
    std::vector<Ended> ended;
    std::vector<Ended> syncEnded;
};

class RecordingManager : public BackupThreadManagerIface {
public:
    std::mutex& getStartLock() override { return mStart; }
    void setThreadFinished(int status, const std::string& message, bool permanent) override {
        std::lock_guard<std::mutex> lock(mMutex);
        finished.push_back({status, message + (permanent ? " [permanent]" : "")});
    }
    void setThreadFinishedWithRetry(int status, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mMutex);
        finished.push_back({status, message + " [retry]"});
    }
    void incrementFailedLocalFiles() override { ++failedLocal; }
    void incrementFailedFiles() override { ++failed; }

    std::mutex mStart;
    std::mutex mMutex;
    std::vector<std::pair<int, std::string>> finished;
    std::atomic<int> failedLocal{0};
    std::atomic<int> failed{0};
};

class RecordingCache : public CloudCache {
public:
    void setLastStartedSnapshot(const std::string&) override {}
    std::string getLastStartedSnapshot() override { return ""; }
    void createIndexes(bool) override {}
    void clear() override {}
    bool isEmpty() override { return true; }
    void beginTransaction() override {}
    void commitTransaction() override {}
    void rollbackTransaction() override {}
    void insertFileCloudData(const std::string& path, const std::string& name, int type, const std::string&,
                             const std::string&, long long size) override {
        std::lock_guard<std::mutex> lock(mMutex);
        inserted.push_back(path + "/" + name + ":" + std::to_string(type) + ":" + std::to_string(size));
    }
    void insertCommittedFiles(const std::vector<UploadedFile>& files) override {
        for (const UploadedFile& f : files) insertFileCloudData(f.path, f.name, f.type, f.attributes, f.md5, f.size);
    }
    void insertFileLocalData(const std::string&, int, const std::string&, const std::string&, long long) override {}
    void deleteFile(const std::string&, const std::string&) override {}
    void deleteFileRecursive(const std::string&, const std::string&) override {}

    std::mutex mMutex;
    std::vector<std::string> inserted;
};

class RecordingErrorHandler : public PortalErrorHandler {
public:
    void updateFolderStatusAfterPortalError(long long folderId, const std::string& path, const std::string& name,
                                            int code) override {
        std::lock_guard<std::mutex> lock(mMutex);
        reported.push_back(std::to_string(folderId) + " " + path + "/" + name + " " + std::to_string(code));
    }
    std::mutex mMutex;
    std::vector<std::string> reported;
};

class RecordingLockedHandler : public FileLockedHandler {
public:
    void registerLockedFile(long long, const std::string& cloudPath) override {
        std::lock_guard<std::mutex> lock(mMutex);
        locked.push_back(cloudPath);
    }
    std::mutex mMutex;
    std::vector<std::string> locked;
};

class FileSyncPortalTest : public ::testing::Test {
protected:
    // The agent ignores SIGPIPE; a write to a dropped link must fail, not end the process.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void connect(const std::string& version, bool multipleUploads = false, int maxChunksInMemoryKB = 0) {
        mLink = std::make_unique<PortalLink>(mPort, mPortal.caFile(), version);
        mSync = std::make_unique<FileSync>(&mLink->client(), mLink->factory(), maxChunksInMemoryKB, &mLocked,
                                           multipleUploads);
    }
    void TearDown() override {
        if (mSync) mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
    }
    void initFolder(int blockKb = 64, int mapKb = 640000, bool fixed = false) {
        const std::string key(32, '\x5a');
        mFolder.init(kFolderId, false, false, key.data(), MockFilesOff, FolderChunking{fixed, blockKb, mapKb}, 0,
                     "owner");
    }
    void write(const std::string& rel, const std::string& content) {
        std::ofstream(mDir.path() + "/" + rel, std::ios::binary) << content;
    }
    CloudFile cloudFile(const std::string& rel) {
        CloudFile file;
        const std::string full = mDir.path() + "/" + rel;
        FSUtils::getFileInfo(full.c_str(), file.mFileInfo, false, false);
        const size_t slash = rel.rfind('/');
        file.mPath = slash == std::string::npos ? "Docs" : "Docs/" + rel.substr(0, slash);
        file.mName = slash == std::string::npos ? rel : rel.substr(slash + 1);
        file.mSize = file.mFileInfo.type == FSUtils::DIR_TYPE ? 0 : static_cast<long long>(file.mFileInfo.size);
        file.mAttributes = "Size=" + std::to_string(file.mSize) + "\nType=file\n";
        file.mGvsn.device = "dev";
        file.mGvsn.version = 5;
        return file;
    }
    int upload(const std::string& rel, RecordingCallback* callback, CloudCache* cache = nullptr,
               const std::string& uploadName = "", bool checkAttributes = false) {
        CloudFile file = cloudFile(rel);
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        return mSync->UploadFile({&mFolder, rel, &file, &mFs, checkAttributes, uploadName}, callback, cache, stats);
    }
    // A cloud-sync run's start as the upload task makes it: readied, then its threads started.
    void startCloudSyncRun(SyncProgCallback* callback, SyncCacheWriter_IF* writer, PortalErrorHandler* errors) {
        mSync->initParamsForCloudSync();
        mSync->startThreadsForCloudSync(callback, writer, errors);
    }
    // The uploads run between the sender and committer threads as the manager
    // starts them, and end as a run ends.
    void withRunThreads(RecordingCallback& callback, RecordingManager& manager, const std::function<void()>& uploads) {
        mSync->initThreads();
        std::thread sender, committer;
        {
            std::lock_guard<std::mutex> start(manager.getStartLock());
            sender = std::thread([&] { mSync->threadSendMissingBlocks(&manager, &callback, "run"); });
            committer = std::thread([&] { mSync->threadBackupCommitFiles(&manager, &callback, "run"); });
        }
        // A failing upload still ends the run, so the test fails instead of aborting.
        std::exception_ptr failure;
        try {
            uploads();
        } catch (...) {
            failure = std::current_exception();
        }
        mSync->setUploadFinished();
        sender.join();
        committer.join();
        if (failure) std::rethrow_exception(failure);
    }
    // One backup run over the files, on an empty list of files being uploaded.
    // With an upload name, the files are listed under it while in flight.
    void backupRun(const std::vector<std::string>& files, RecordingCallback& callback, RecordingManager& manager,
                   CloudCache* cache, std::vector<int>* results = nullptr, const std::string& uploadName = "") {
        mSync->clearUploadFiles();
        withRunThreads(callback, manager, [&] {
            for (const std::string& file : files) {
                const int rc = upload(file, &callback, cache, uploadName);
                if (results) results->push_back(rc);
            }
        });
    }
    // The list of files being uploaded: key to upload name.
    std::map<int, std::string> listedNames() {
        std::map<int, UploadFileData> list;
        mSync->getUploadFileList(list);
        std::map<int, std::string> names;
        for (const auto& entry : list) names[entry.first] = entry.second.name;
        return names;
    }
    // The cloud requests from the since-th on; the whole log, with every
    // frame of a big upload, is too long to read back.
    std::vector<int> requestTypes(int since) {
        std::vector<int> types;
        for (const JsonValue& entry : mPortal.log({{"kind", "cloudfs_request"}}))
            types.push_back(entry["msg_type"].asInt());
        types.erase(types.begin(), types.begin() + std::min<size_t>(since, types.size()));
        return types;
    }
    int mark() { return static_cast<int>(requestTypes(0).size()); }
    int countType(int since, int type) {
        int n = 0;
        for (int t : requestTypes(since)) n += t == type;
        return n;
    }
    JsonValue store() { return mPortal.command({{"cmd", "cloudfs_store"}, {"folder", kFolderId}})["store"]; }
    void scriptError(int msgType, int code, const std::string& text = "refused", int occurrence = 1) {
        mPortal.command({{"cmd", "cloudfs_error"}, {"msg_type", msgType}, {"occurrence", occurrence}, {"code", code},
                         {"text", text}});
        // A chunk refused leaves its file incomplete: the commit sent behind it is refused in turn.
        if (msgType == 30) mPortal.allowRefusals({{"kind", "refusal"}, {"code", 1006}});
    }

    TempDir mDir;
    LocalFS mFs{mDir.path(), false};
    TestPortal mPortal;
    int mPort = mPortal.listen(TestPortal::Cert::Good);
    RecordingLockedHandler mLocked;
    std::unique_ptr<PortalLink> mLink;
    std::unique_ptr<FileSync> mSync;
    CloudFolder mFolder;
};

TEST_F(FileSyncPortalTest, NewFileSendsEachChunkOnceAndReuploadSendsNone) {
    connect("5.0.0");
    initFolder();
    write("big.bin", randomBytes(kBigFile, 1));
    RecordingCallback callback;
    RecordingManager manager;
    RecordingCache cache;
    backupRun({"big.bin"}, callback, manager, &cache);

    std::vector<JsonValue> puts = mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 30}});
    std::set<std::string> ids;
    for (const JsonValue& put : puts) ids.insert(put["chunk_id"].asString());
    EXPECT_GT(puts.size(), 100u);
    EXPECT_EQ(ids.size(), puts.size());
    EXPECT_EQ(cache.inserted, std::vector<std::string>{"Docs/big.bin:1:" + std::to_string(kBigFile)});
    ASSERT_EQ(callback.endedFiles().size(), 1u);
    EXPECT_EQ(callback.endedFiles()[0].status, RS_SYNC_OK);
    EXPECT_FALSE(mSync->isUploadFailed());
    ASSERT_FALSE(manager.finished.empty());
    EXPECT_EQ(manager.finished[0].first, 0);
    // Progress covers the whole file.
    long long progressed = 0;
    for (const auto& step : callback.progress) progressed += step.first;
    EXPECT_EQ(progressed, kBigFile);

    const int since = mark();
    RecordingCallback again;
    backupRun({"big.bin"}, again, manager, &cache);
    EXPECT_EQ(requestTypes(since), (std::vector<int>{65, 250, 250}));
}

// The sender takes the identifiers computed while chunking: every chunk the
// portal holds must still be named by the HMAC-SHA1 of its bytes under the
// folder key, so that a portal already holding the bytes recognises them.
TEST_F(FileSyncPortalTest, EveryStoredChunkIsNamedByTheHmacOfItsBytes) {
    connect("5.0.0");
    initFolder(4);
    const std::string content = randomBytes(2 << 20, 60);
    write("first.bin", content);
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"first.bin"}, callback, manager, nullptr);
    ASSERT_EQ(callback.endedFiles().size(), 1u);
    ASSERT_EQ(callback.endedFiles()[0].status, RS_SYNC_OK);

    const JsonValue stored = store();
    const JsonValue::Object& blocks = stored["blocks"].asObject();
    ASSERT_GT(blocks.size(), 100u);
    size_t storedBytes = 0;
    for (const auto& [id, block] : blocks) {
        // The payload is the marker byte and the chunk, neither compressed nor encrypted.
        const std::string payload = StringUtils::hex2ascii(block["payload_hex"].asString());
        ASSERT_FALSE(payload.empty());
        EXPECT_EQ(payload[0], '\x01');
        const std::string bytes = payload.substr(1);
        unsigned char digest[HmacSha1::kDigestLength];
        HmacSha1::digest(std::string(32, '\x5a').data(), 32, bytes.data(), bytes.size(), digest);
        EXPECT_EQ(id, StringUtils::buffer2StrHex(digest, HmacSha1::kDigestLength));
        storedBytes += bytes.size();
    }
    // Random bytes repeat no chunk: the chunks make up the file.
    EXPECT_EQ(storedBytes, content.size());

    // The same bytes under another name are recognised: nothing is sent again.
    write("copy.bin", content);
    const int since = mark();
    RecordingCallback again;
    backupRun({"copy.bin"}, again, manager, nullptr);
    ASSERT_EQ(again.endedFiles().size(), 1u);
    EXPECT_EQ(again.endedFiles()[0].status, RS_SYNC_OK);
    EXPECT_EQ(countType(since, 30), 0);
}

std::string hexOf(const char* id) {
    return StringUtils::buffer2StrHex(reinterpret_cast<const unsigned char*>(id), ChunkMetaData::kChunkIdLength);
}

// Every pass of chunking content with hasher: the pass's map name, then its
// chunks as offset+length:identifier.
std::vector<std::string> chunkAll(FileSync& sync, CloudFolder& folder, ChunkHasher& hasher, std::string content) {
    ExternBufferInputStream stream(content.data(), static_cast<int>(content.size()));
    std::vector<std::string> passes;
    long long offset = 0;
    for (bool more = true; more;) {
        ChunkList list;
        char mapName[41] = {};
        eRSSyncStatus status = RS_SYNC_OK;
        more = sync.createChunkList({&folder, &stream}, hasher, offset, list, mapName, nullptr, nullptr, status);
        if (status != RS_SYNC_OK) return {"status " + std::to_string(status)};
        std::string pass = mapName;
        for (int i = 0; i < list.getCount(); ++i) {
            const ChunkData* chunk = list.findChunkByIndex(i);
            pass += " " + std::to_string(chunk->getOffset()) + "+" + std::to_string(chunk->getLength()) + ":" +
                    hexOf(chunk->getChunkId());
        }
        passes.push_back(pass);
    }
    return passes;
}

// Chunk identifiers and map names are what the portal already holds from
// earlier backups: a change to either makes every file new again.
TEST_F(FileSyncPortalTest, ChunkIdentifiersAndMapNamesOfAFixedInputStayAsTheyWere) {
    connect("5.0.0");
    initFolder(4, 12);
    ChunkHasher hasher;
    const std::vector<std::string> passes = chunkAll(*mSync, mFolder, hasher, randomBytes(40000, 90));
    const std::vector<std::string> expected = {
        "16b46f25ab85880fac73de11469c759210ceb205 0+10904:601d584042736801bae8094b1e8e6b641d991397 "
        "10904+3260:e98d5e7e1bf9ce240ada87002baa59e543354bb8 14164+12781:f69cae34c7f7fed42ca34793b48f66c25629df05",
        "0c15fbfef680b946867a7cccc394105ce17c3885 26945+3018:6ec0eb500ce5fd7fa87bf32328c733c956441940 "
        "29963+4381:224abd24e38afc32f947165fcb6762e1d4f3a432 34344+3871:8416fb6fbb033e8b2440c071afb6017a997c4e1b",
        "828761d20acd33670fe880b20882e6f31ea1498b 38215+1785:f0f442255d65a5dd0d3a14725c7973f1dc5d9886",
    };
    EXPECT_EQ(passes, expected);
}

// A restore chunks the local files of several downloads at once, each
// download with its own hasher, while the upload chunks with FileSync's:
// no pass may hash on from another's state.
TEST_F(FileSyncPortalTest, ChunkListsMadeOnSeveralThreadsAtOnceEqualThoseMadeOnOne) {
    connect("5.0.0");
    initFolder(4, 32);
    constexpr int kThreads = 6;
    constexpr int kRounds = 8;
    std::vector<std::string> inputs;
    std::vector<std::vector<std::string>> expected;
    for (int i = 0; i < kThreads; ++i) {
        inputs.push_back(randomBytes(static_cast<size_t>(150 + 40 * i) << 10, 100 + static_cast<unsigned>(i)));
        ChunkHasher alone;
        expected.push_back(chunkAll(*mSync, mFolder, alone, inputs.back()));
        ASSERT_GT(expected.back().size(), 2u) << "each input takes several passes";
    }
    std::atomic<int> ready{0};
    std::vector<std::vector<std::vector<std::string>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ChunkHasher hasher;
            // Started together, so that the passes overlap.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
                got[i].push_back(chunkAll(*mSync, mFolder, hasher, inputs[static_cast<size_t>(i)]));
        });
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i)
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(got[i][round], expected[i]) << "input " << i << " round " << round;
}

// A hasher goes on from file to file: a read that fails in the middle of a
// chunk must leave neither the next file's chunk nor its map name hashed on
// from the bytes before it.
TEST_F(FileSyncPortalTest, AReadFailingMidChunkLeavesTheNextFilesIdentifiersRight) {
    connect("5.0.0");
    initFolder(4);
    // Its bytes, then the failure of a disk.
    struct FailingAtTheEnd : filesynctest::PatternedInputStream {
        using PatternedInputStream::PatternedInputStream;
        int read(char* buffer, int length) override {
            const int n = PatternedInputStream::read(buffer, length);
            if (n == 0) throw IOException("read failed");
            return n;
        }
    };
    ChunkHasher hasher;
    FailingAtTheEnd failing(randomBytes(100 << 10, 80));
    long long offset = 0;
    ChunkList cut;
    char cutName[41] = {};
    eRSSyncStatus status = RS_SYNC_OK;
    EXPECT_THROW(mSync->createChunkList({&mFolder, &failing}, hasher, offset, cut, cutName, nullptr, nullptr, status),
                 IOException);

    const std::string content = randomBytes(1024, 81);
    const std::string key(32, '\x5a');
    unsigned char chunkId[HmacSha1::kDigestLength];
    HmacSha1::digest(key.data(), 32, content.data(), content.size(), chunkId);
    unsigned char mapName[HmacSha1::kDigestLength];
    HmacSha1::digest(key.data(), 32, chunkId, sizeof chunkId, mapName);
    const std::vector<std::string> expected = {StringUtils::buffer2StrHex(mapName, HmacSha1::kDigestLength) +
                                               " 0+1024:" + StringUtils::buffer2StrHex(chunkId, sizeof chunkId)};
    EXPECT_EQ(chunkAll(*mSync, mFolder, hasher, content), expected);
}

TEST_F(FileSyncPortalTest, EqualChunksArePutOnce) {
    connect("5.0.0");
    initFolder(4, 640000, true);
    const std::string block = randomBytes(4096, 2);
    write("twice.bin", block + block);
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"twice.bin"}, callback, manager, nullptr);
    EXPECT_EQ(countType(0, 30), 1);
    EXPECT_EQ(store()["files"].asArray().size(), 1u);
}

// The sender's block of a one-chunk file leaves with the file's commit:
// one TLS record for the two instead of one each, a write and a record
// less per small file for both ends.
TEST_F(FileSyncPortalTest, ABlockOfASmallFileLeavesWithItsCommit) {
    connect("5.0.0");
    initFolder(4);
    std::vector<std::string> files;
    for (unsigned i = 0; i < 8; ++i) {
        files.push_back("small" + std::to_string(i) + ".bin");
        write(files.back(), randomBytes(1024, 70 + i));
    }
    RecordingCallback callback;
    RecordingManager manager;
    RecordingCache cache;
    const int before = mLink->recordsWritten();
    backupRun(files, callback, manager, &cache);
    EXPECT_EQ(countType(0, 30), 8);
    EXPECT_EQ(cache.inserted.size(), 8u);
    // Per file its missing-chunks request and its block with the commit;
    // then the run's closing commit.
    EXPECT_LE(mLink->recordsWritten() - before, 2 * 8 + 1);
}

// Every file of a run is answered while the run is still open: no request
// of a lone file, nor of the last of many, waits in the connection's buffer
// for the flush that only the run's closing commit would bring. The larger
// run has more files than the sender lets wait unflushed behind replies to
// come.
TEST_F(FileSyncPortalTest, TheLastFileOfARunIsAnsweredBeforeTheRunEnds) {
    for (const unsigned count : {1u, 2u, 60u}) {
        SCOPED_TRACE(count);
        connect("5.0.0");
        initFolder(4);
        std::vector<std::string> files;
        for (unsigned i = 0; i < count; ++i) {
            files.push_back("run" + std::to_string(count) + "-" + std::to_string(i) + ".bin");
            write(files.back(), randomBytes(1024 + 97 * i, 300 + i));
        }
        RecordingCallback callback;
        RecordingManager manager;
        bool answered = false;
        withRunThreads(callback, manager, [&] {
            for (const std::string& file : files) ASSERT_EQ(upload(file, &callback), RS_SYNC_OK) << file;
            answered = agenttest::eventually([&] { return callback.endedFiles().size() == count; });
        });
        EXPECT_TRUE(answered);
        for (const Ended& e : callback.endedFiles()) EXPECT_EQ(e.status, RS_SYNC_OK) << e.name << ": " << e.message;
        std::set<std::string> stored;
        const JsonValue storedFiles = store()["files"];
        for (const JsonValue& file : storedFiles.asArray()) stored.insert(file["name"].asString());
        for (const std::string& file : files) EXPECT_EQ(stored.count(file), 1u) << file;
        TearDown();
    }
}

// The link is lost while a small file's block waits in the connection's
// buffer for the commit that would flush it: a new link comes up before the
// commit (the agent's connector reconnects), or the portal drops the link
// at the block, with the commit behind it in the same record. Neither the
// block nor its commit counts as sent: no commit reaches the portal without
// its block, no file fails, and the resumed run on the new link stores
// every file whole.
TEST_F(FileSyncPortalTest, ABlockLeftInTheBufferOfALostLinkIsSentAgain) {
    enum class Loss { NewLinkBeforeTheCommit, PortalDropsAtTheBlock };
    for (const Loss loss : {Loss::NewLinkBeforeTheCommit, Loss::PortalDropsAtTheBlock}) {
        SCOPED_TRACE(static_cast<int>(loss));
        connect("5.0.0");
        initFolder();
        const unsigned seed = loss == Loss::NewLinkBeforeTheCommit ? 100 : 110;
        std::vector<std::string> files;
        for (unsigned i = 0; i < 3; ++i) {
            files.push_back("small" + std::to_string(i) + ".bin");
            write(files.back(), randomBytes(1500, seed + i));
        }
        // The sender reports a file's chunk sent after its Block Put and
        // before its commit.
        struct ReconnectingCallback : RecordingCallback {
            PortalLink* link = nullptr;
            int updateTransferred(const std::string& text, int files, long long bytes, long long sent) override {
                if (link && sent > 0) std::exchange(link, nullptr)->reconnect();
                return RecordingCallback::updateTransferred(text, files, bytes, sent);
            }
        } cut;
        if (loss == Loss::NewLinkBeforeTheCommit)
            cut.link = mLink.get();
        else
            mPortal.command({{"cmd", "cloudfs_drop"}, {"msg_type", 30}, {"occurrence", 1}});
        RecordingManager cutManager;
        mSync->clearUploadFiles();
        withRunThreads(cut, cutManager, [&] {
            for (const std::string& file : files) {
                try {
                    upload(file, &cut, nullptr, file + " upload");
                } catch (const IOException&) {
                    break;  // the run's link is gone
                } catch (const CancelRequetException&) {
                    break;  // the run's threads saw it go first and stopped the run
                }
            }
        });
        EXPECT_EQ(cutManager.failed.load(), 0);
        for (const Ended& e : cut.endedFiles()) EXPECT_EQ(e.status, RS_SYNC_OK) << e.name << ": " << e.message;

        if (loss == Loss::PortalDropsAtTheBlock) mLink->reconnect();
        RecordingCallback callback;
        RecordingManager manager;
        std::vector<int> results;
        backupRun(files, callback, manager, nullptr, &results);
        EXPECT_EQ(results, std::vector<int>(files.size(), RS_SYNC_OK));
        EXPECT_EQ(manager.failed.load(), 0);
        for (const Ended& e : callback.endedFiles()) EXPECT_EQ(e.status, RS_SYNC_OK) << e.name << ": " << e.message;
        std::set<std::string> stored;
        const JsonValue storedFiles = store()["files"];
        for (const JsonValue& file : storedFiles.asArray()) stored.insert(file["name"].asString());
        EXPECT_EQ(stored, std::set<std::string>(files.begin(), files.end()));
        EXPECT_TRUE(mPortal.log({{"kind", "refusal"}}).empty());
        TearDown();
    }
}

// An upload taken after its run's sender has ended buffers its request on
// a link that is then lost: the next run, on a new link, starts without it
// and stores every file.
TEST_F(FileSyncPortalTest, ARequestBufferedAfterTheSenderEndedStaysWithItsRun) {
    connect("5.0.0");
    initFolder();
    const std::vector<std::string> files{"late0.bin", "late1.bin"};
    for (unsigned i = 0; i < files.size(); ++i) write(files[i], randomBytes(1500, 120 + i));
    RecordingCallback late;
    mSync->clearUploadFiles();
    mSync->initThreads();
    upload(files[0], &late);
    mLink->reconnect();

    RecordingCallback callback;
    RecordingManager manager;
    std::vector<int> results;
    backupRun(files, callback, manager, nullptr, &results);
    EXPECT_EQ(results, std::vector<int>(files.size(), RS_SYNC_OK));
    std::set<std::string> stored;
    const JsonValue storedFiles = store()["files"];
    for (const JsonValue& file : storedFiles.asArray()) stored.insert(file["name"].asString());
    EXPECT_EQ(stored, std::set<std::string>(files.begin(), files.end()));
}

TEST_F(FileSyncPortalTest, ProgressCoversSentChunksAndTheRestAtTheEnd) {
    connect("5.0.0");
    initFolder(1, 640000, true);
    std::vector<std::string> blocks;
    for (unsigned i = 0; i < 8; ++i) blocks.push_back(randomBytes(1024, 20 + i));
    std::string all, known;
    for (unsigned i = 0; i < 8; ++i) {
        all += blocks[i];
        if (i != 2 && i != 5) known += blocks[i];
    }
    write("known.bin", known);
    write("all.bin", all);
    RecordingManager manager;
    RecordingCallback first;
    backupRun({"known.bin"}, first, manager, nullptr);

    // Missing 2 and 5 of 8: progress through chunk 5 as it is sent, 6 and 7
    // when the part completes, then the file counted.
    const int since = mark();
    RecordingCallback callback;
    backupRun({"all.bin"}, callback, manager, nullptr);
    EXPECT_EQ(countType(since, 30), 2);
    EXPECT_EQ(callback.progress,
              (std::vector<std::pair<long long, long long>>{{6144, 2048}, {2048, 0}, {0, 0}}));
    EXPECT_EQ(callback.transferredFiles, 1);

    // Nothing missing: the whole part at once.
    RecordingCallback again;
    backupRun({"all.bin"}, again, manager, nullptr);
    EXPECT_EQ(again.progress, (std::vector<std::pair<long long, long long>>{{8192, 0}, {0, 0}}));
}

TEST_F(FileSyncPortalTest, EntriesWithoutChunksAreCommittedAtOnce) {
    struct Case {
        const char* version;
        std::vector<int> emptyFile;
    };
    const Case cases[] = {{"5.0.0", {50, 250}}, {"4.0.22", {50, 250}}, {"3.1.0", {50, 70}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        connect(c.version);
        initFolder();
        write("empty", "");
        RecordingCallback callback;
        RecordingManager manager;
        RecordingCache cache;
        const int since = mark();
        std::vector<int> results;
        backupRun({"empty"}, callback, manager, &cache, &results);
        EXPECT_EQ(results, std::vector<int>{0});
        std::vector<int> types = requestTypes(since);
        if (c.emptyFile.back() == 250) types.pop_back();  // the run's closing commit
        EXPECT_EQ(types, c.emptyFile);
        EXPECT_EQ(cache.inserted.size(), 1u);
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
    }
}

// A folder of many files must not cost a trace line, and so an event-log
// row, per file at the default level: the upload's own lines are the backup
// category's. Only a file that cannot be opened is traced whatever the
// category, since that file then stays unsynced.
TEST_F(FileSyncPortalTest, TheUploadTracesAFileOnlyUnderTheBackupCategory) {
    struct Case {
        uint32_t level;
        bool perFileLines;
    };
    const Case cases[] = {{DLOG_DEBUG, false}, {DLOG_DEBUG | DBG_BACKUP, true}};
    const char* const perFile[] = {"Uploading file Docs traced.bin size 5000", "CreateChunkList:",
                                   "The number of chunks that should be send to cloud"};
    connect("5.0.0");
    initFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        write("traced.bin", randomBytes(5000, 3));
        write("gone.bin", "soon removed");
        CloudFile gone = cloudFile("gone.bin");
        ASSERT_EQ(std::remove((mDir.path() + "/gone.bin").c_str()), 0);
        RecordingCallback callback;
        RecordingManager manager;
        RecordingCache cache;
        TraceCapture trace(c.level);
        backupRun({"traced.bin"}, callback, manager, &cache);
        ASSERT_EQ(callback.endedFiles().size(), 1u);
        EXPECT_EQ(callback.endedFiles()[0].status, RS_SYNC_OK);
        mSync->initThreads();
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        EXPECT_EQ(mSync->UploadFile({&mFolder, "gone.bin", &gone, &mFs, false, ""}, &callback, nullptr, stats),
                  RS_SYNC_FAILED_LOCAL_FILE);

        const std::string lines = trace.captured();
        for (const char* line : perFile) EXPECT_EQ(lines.find(line) != std::string::npos, c.perFileLines) << line;
        EXPECT_NE(lines.find("Failed to open file gone.bin"), std::string::npos) << lines;
    }
}

TEST_F(FileSyncPortalTest, DirectoryIsCommittedWithoutReport) {
    connect("5.0.0");
    initFolder();
    ASSERT_EQ(mkdir((mDir.path() + "/sub").c_str(), 0755), 0);
    RecordingCallback callback;
    RecordingManager manager;
    RecordingCache cache;
    backupRun({"sub"}, callback, manager, &cache);
    EXPECT_EQ(requestTypes(0), (std::vector<int>{50, 250, 250}));
    EXPECT_TRUE(callback.endedFiles().empty());
    EXPECT_EQ(cache.inserted, std::vector<std::string>{"Docs/sub:2:0"});
    EXPECT_EQ(callback.transferredFiles, 0);
}

TEST_F(FileSyncPortalTest, SymlinkUploadsItsTargetText) {
    connect("5.0.0");
    initFolder();
    ASSERT_EQ(symlink("some/target", (mDir.path() + "/link").c_str()), 0);
    RecordingCallback callback;
    RecordingManager manager;
    RecordingCache cache;
    backupRun({"link"}, callback, manager, &cache);
    const std::vector<JsonValue> puts = mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 30}});
    ASSERT_EQ(puts.size(), 1u);
    const JsonValue blocks = store()["blocks"];
    ASSERT_EQ(blocks.asObject().size(), 1u);
    // 0x01 and "some/target".
    EXPECT_EQ(blocks.asObject().begin()->second["payload_hex"].asString(), "01736f6d652f746172676574");
    EXPECT_EQ(cache.inserted, std::vector<std::string>{"Docs/link:3:11"});
}

TEST_F(FileSyncPortalTest, FileOfExactlyLimitTimesNChunksMakesNParts) {
    connect("5.0.0");
    initFolder(1, 3, true);
    write("parts.bin", randomBytes(6 * 1024, 3));
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"parts.bin"}, callback, manager, nullptr);
    // The second part's request goes while the first part's blocks are sent, in either order.
    std::vector<int> first = requestTypes(0);
    ASSERT_EQ(first.size(), 10u);
    std::sort(first.begin() + 1, first.end() - 2);
    EXPECT_EQ(first, (std::vector<int>{65, 30, 30, 30, 30, 30, 30, 60, 250, 250}))
        << "two parts, one commit after the second";
    ASSERT_EQ(store()["files"].asArray().size(), 1u);

    // A later run's first request number differs from the transaction id
    // the portal answers: the later part and the commit still name its file.
    write("more.bin", randomBytes(6 * 1024, 4));
    const int since = mark();
    RecordingCallback again;
    backupRun({"more.bin"}, again, manager, nullptr);
    // The first part's puts may go out before the second part's request.
    std::vector<int> types = requestTypes(since);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<int>{30, 30, 30, 30, 30, 30, 60, 65, 250, 250}));
    ASSERT_EQ(again.endedFiles().size(), 1u);
    EXPECT_EQ(again.endedFiles()[0].status, RS_SYNC_OK) << again.endedFiles()[0].message;
    const JsonValue files = store()["files"];
    ASSERT_EQ(files.asArray().size(), 2u);
    for (const JsonValue& file : files.asArray()) {
        SCOPED_TRACE(file["name"].asString());
        EXPECT_EQ(file["versions"].asArray().at(0)["maps"].asArray().size(), 2u);
    }
}

TEST_F(FileSyncPortalTest, LinkDroppedMidFileThrowsAndKeepsTheFileListed) {
    connect("5.0.0");
    // Parts of 3000 chunks: a request of several frames, so a failed write
    // is not one the closing frame swallows.
    initFolder(1, 3000, true);
    write("cut.bin", randomBytes(6000 * 1024, 9));
    // Chunking reports every 100 chunks: the link goes at the first report,
    // while the first part is chunked. The sender then learns of it only
    // when the part is filed, so the part's request itself meets the cut.
    class CuttingCallback : public RecordingCallback {
    public:
        explicit CuttingCallback(PortalLink& link) : mLink(link) {}
        int updateTransferred(const std::string& path, int files, long long bytes, long long sent) override {
            if (files == 0 && bytes == 0 && sent == 0 && ++mChunkingReports == 1) mLink.drop();
            return RecordingCallback::updateTransferred(path, files, bytes, sent);
        }

    private:
        PortalLink& mLink;
        int mChunkingReports = 0;
    } callback(*mLink);
    RecordingManager manager;
    mSync->clearUploadFiles();
    mSync->initThreads();
    std::thread sender, committer;
    {
        std::lock_guard<std::mutex> start(manager.getStartLock());
        sender = std::thread([&] { mSync->threadSendMissingBlocks(&manager, &callback, "run"); });
        committer = std::thread([&] { mSync->threadBackupCommitFiles(&manager, &callback, "run"); });
    }
    EXPECT_THROW(upload("cut.bin", &callback, nullptr, "cut upload"), IOException);
    std::map<int, UploadFileData> listed;
    mSync->getUploadFileList(listed);
    mSync->setUploadFinished();
    sender.join();
    committer.join();
    EXPECT_EQ(listed.size(), 1u);
    for (const auto& entry : listed) EXPECT_EQ(entry.second.name, "cut upload");
    EXPECT_TRUE(store()["files"].asArray().empty());
}

// The run's status changes while the sender sends a file's chunks. A user's
// stop ends the file with that status. A failure of the run (another thread
// lost the link, and the run resumes once it is back) is no failure of the
// file: it stays listed for the resumed run, neither reported nor counted.
TEST_F(FileSyncPortalTest, FileStoppedWhileSentEndsOnlyOnTheUsersStop) {
    // The status turns at the first chunk sent.
    struct TurningCallback : RecordingCallback {
        std::atomic<eRSSyncStatus> status{RS_SYNC_OK};
        eRSSyncStatus turnTo = RS_SYNC_OK;
        int updateTransferred(const std::string& text, int files, long long bytes, long long sent) override {
            RecordingCallback::updateTransferred(text, files, bytes, sent);
            if (sent > 0) status = turnTo;
            return status;
        }
        eRSSyncStatus getSyncStatus() override { return status; }
    };
    connect("5.0.0");
    initFolder();
    for (const eRSSyncStatus runStatus : {RS_SYNC_FAILED, RS_SYNC_CANCELLED}) {
        SCOPED_TRACE(runStatus);
        // New bytes each round: a chunk the portal holds is not sent again.
        write("a.bin", randomBytes(1000, 11 + runStatus));
        TurningCallback callback;
        callback.turnTo = runStatus;
        RecordingManager manager;
        backupRun({"a.bin"}, callback, manager, nullptr, nullptr, "a upload");
        std::vector<int> ended;
        for (const Ended& e : callback.endedFiles()) ended.push_back(e.status);
        EXPECT_EQ(manager.failed.load(), 0);
        EXPECT_TRUE(store()["files"].asArray().empty());
        if (runStatus == RS_SYNC_CANCELLED) {
            EXPECT_EQ(ended, std::vector<int>{RS_SYNC_CANCELLED});
            continue;
        }
        EXPECT_TRUE(ended.empty());
        std::map<int, UploadFileData> listed;
        mSync->getUploadFileList(listed);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.begin()->second.name, "a upload");
    }
}

// Files the run's end cuts off before their first request, one by the run's
// failure status and one by the stop of its threads, stay listed for a
// resumed run, each under its own key although neither has a transaction.
TEST_F(FileSyncPortalTest, FilesCutOffBeforeTheirFirstRequestStayListed) {
    connect("5.0.0");
    initFolder();
    write("a.bin", randomBytes(1000, 12));
    write("b.bin", randomBytes(1000, 13));
    struct FailedRun : RecordingCallback {
        eRSSyncStatus getSyncStatus() override { return RS_SYNC_FAILED; }
    } failedRun;
    mSync->clearUploadFiles();
    mSync->initThreads();
    EXPECT_EQ(upload("a.bin", &failedRun, nullptr, "a upload"), RS_SYNC_FAILED);
    mSync->stopBackupThreads();
    RecordingCallback callback;
    EXPECT_THROW(upload("b.bin", &callback, nullptr, "b upload"), CancelRequetException);
    std::map<int, UploadFileData> listed;
    mSync->getUploadFileList(listed);
    std::set<std::string> names;
    for (const auto& entry : listed) names.insert(entry.second.name);
    EXPECT_EQ(names, (std::set<std::string>{"a upload", "b upload"}));
    EXPECT_EQ(countType(0, 65), 0);
}

// A portal whose transaction ids are not the requests' sequence numbers.
// A file is listed under its first request's number until the reply names
// its transaction; its commit takes its own entry off the list and leaves
// the others. The case that matters: a resumed run, whose new link numbers
// its requests from the start again, still holds the entry of a file the
// lost link cut off under a number that a file of the new run gets as its
// id; that entry must stay for the retry.
TEST_F(FileSyncPortalTest, ACommittedFileLeavesTheListUnderTheKeyItWasListedBy) {
    connect("5.0.0");
    initFolder();
    write("a.bin", randomBytes(1000, 60));
    write("b.bin", randomBytes(1000, 61));
    write("c.bin", randomBytes(1000, 62));
    for (unsigned i = 0; i < 3; ++i) write("p" + std::to_string(i) + ".bin", randomBytes(1000, 63 + i));
    mPortal.command({{"cmd", "cloudfs_tx_ids"}, {"base", 0x4000}});
    auto run = [&](const std::vector<std::pair<std::string, std::string>>& files, RecordingCallback& callback,
                   RecordingManager& manager) {
        withRunThreads(callback, manager, [&] {
            for (const auto& file : files) EXPECT_EQ(upload(file.first, &callback, nullptr, file.second), RS_SYNC_OK);
        });
    };
    mSync->clearUploadFiles();

    // Three files go first, in a run of their own on the same link so that
    // their commits are answered, and a.bin's number is one the new link's
    // first requests do not reach. The link drops at the commit of a.bin: it
    // stays listed.
    RecordingCallback first;
    RecordingManager firstManager;
    run({{"p0.bin", "p0 upload"}, {"p1.bin", "p1 upload"}, {"p2.bin", "p2 upload"}}, first, firstManager);
    mPortal.command({{"cmd", "cloudfs_drop"}, {"msg_type", 250}, {"occurrence", 1}});
    RecordingCallback cut;
    RecordingManager cutManager;
    run({{"a.bin", "a upload"}}, cut, cutManager);
    int cutKey = 0;
    std::set<std::string> names;
    for (const auto& entry : listedNames()) {
        names.insert(entry.second);
        if (entry.second == "a upload") cutKey = entry.first;
    }
    EXPECT_EQ(names, std::set<std::string>{"a upload"});
    ASSERT_GT(cutKey, 0);

    // The resumed run on a new link: b.bin's transaction gets the number
    // a.bin is listed under.
    mLink->reconnect();
    mPortal.command({{"cmd", "cloudfs_tx_ids"}, {"base", cutKey}});
    RecordingCallback callback;
    RecordingManager manager;
    run({{"b.bin", "b upload"}, {"c.bin", "c upload"}}, callback, manager);
    std::vector<int> ids, seqs;
    for (const JsonValue& entry : mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 65}})) {
        ids.push_back(entry["new_tx"].asInt());
        seqs.push_back(entry["seq"].asInt());
    }
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids[4], cutKey);
    EXPECT_NE(seqs[4], cutKey);
    EXPECT_NE(seqs[5], cutKey);
    std::vector<int> ended;
    for (const Ended& e : callback.endedFiles()) ended.push_back(e.status);
    EXPECT_EQ(ended, (std::vector<int>{RS_SYNC_OK, RS_SYNC_OK}));
    std::set<std::string> stored;
    const JsonValue files = store()["files"];
    for (const JsonValue& file : files.asArray()) stored.insert(file["name"].asString());
    EXPECT_EQ(stored, (std::set<std::string>{"b.bin", "c.bin", "p0.bin", "p1.bin", "p2.bin"}));
    EXPECT_EQ(listedNames(), (std::map<int, std::string>{{cutKey, "a upload"}}));
}

// A resumed run's new link numbers its requests from the start again, so the
// first request of its first file gets the number that the lost link's first
// file is still listed under. The new file is listed under a key of its own,
// and its commit leaves the other entry for the retry; when the new link is
// lost as well, both files stay listed.
TEST_F(FileSyncPortalTest, AFileOfANewLinkIsListedApartFromTheEntriesTheLostLinkLeft) {
    for (const bool newLinkLost : {false, true}) {
        SCOPED_TRACE(newLinkLost);
        connect("5.0.0");
        initFolder();
        const unsigned seed = newLinkLost ? 80 : 70;
        write("a.bin", randomBytes(1000, seed));
        write("b.bin", randomBytes(1000, seed + 1));
        auto run = [&](const std::string& file, const std::string& uploadName) {
            RecordingCallback callback;
            RecordingManager manager;
            withRunThreads(callback, manager,
                           [&] { EXPECT_EQ(upload(file, &callback, nullptr, uploadName), RS_SYNC_OK); });
        };
        mSync->clearUploadFiles();
        const int since = static_cast<int>(mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 65}}).size());

        mPortal.command({{"cmd", "cloudfs_drop"}, {"msg_type", 250}, {"occurrence", 1}});
        run("a.bin", "a upload");
        const std::map<int, std::string> cut = listedNames();
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_EQ(cut.begin()->second, "a upload");

        mLink->reconnect();
        if (newLinkLost) mPortal.command({{"cmd", "cloudfs_drop"}, {"msg_type", 250}, {"occurrence", 1}});
        run("b.bin", "b upload");
        std::vector<int> seqs;
        for (const JsonValue& entry : mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 65}}))
            seqs.push_back(entry["seq"].asInt());
        ASSERT_EQ(seqs.size(), static_cast<size_t>(since) + 2);
        // The clash itself: both files' first requests carry one number.
        EXPECT_EQ(seqs[since], seqs[since + 1]);
        EXPECT_EQ(seqs[since], cut.begin()->first);

        std::map<int, std::string> left = listedNames();
        std::set<std::string> stored;
        const JsonValue files = store()["files"];
        for (const JsonValue& file : files.asArray()) stored.insert(file["name"].asString());
        if (newLinkLost) {
            std::set<std::string> names;
            for (const auto& entry : left) names.insert(entry.second);
            EXPECT_EQ(names, (std::set<std::string>{"a upload", "b upload"}));
            EXPECT_EQ(left.size(), 2u);
            EXPECT_EQ(left.count(cut.begin()->first), 1u);
        } else {
            EXPECT_EQ(left, cut);
            EXPECT_EQ(stored.count("b.bin"), 1u);
        }
        EXPECT_EQ(stored.count("a.bin"), 0u);
        TearDown();
    }
}

// A directory, or a file without content, is committed without ever being
// listed, under an id the portal answered to its Start Transaction. That id
// may be the number a later file is listed under before the commit's reply
// is read; the reply must not take that file off the list. The later file's
// commit is refused as an invalid transaction, so that it stays listed for
// the retry. One portal per case: the refused file's transaction stays open.
struct NeverListedCase {
    const char* label;
    const char* version;
    bool directory;
};

void PrintTo(const NeverListedCase& c, std::ostream* out) { *out << c.label; }

class FileSyncNeverListedTest : public FileSyncPortalTest,
                                public ::testing::WithParamInterface<NeverListedCase> {};

TEST_P(FileSyncNeverListedTest, AnEntryNeverListedTakesNoOtherFileOffTheList) {
    const NeverListedCase& c = GetParam();
    connect(c.version);
    initFolder();
    const std::string first = c.directory ? "sub" : "empty";
    if (c.directory)
        ASSERT_EQ(mkdir((mDir.path() + "/sub").c_str(), 0755), 0);
    else
        write("empty", "");
    write("f.bin", randomBytes(1000, 90));
    // On a new link the requests are numbered from 1: the entry's Start
    // Transaction and commit, then the later file's first request is 3.
    const int clash = 3;
    mPortal.command({{"cmd", "cloudfs_start_tx_ids"}, {"base", clash}});
    scriptError(250, 1001, "Invalid transaction", 2);
    RecordingCallback callback;
    RecordingManager manager;
    mSync->clearUploadFiles();
    mSync->initThreads();
    std::thread sender;
    {
        std::lock_guard<std::mutex> start(manager.getStartLock());
        sender = std::thread([&] { mSync->threadSendMissingBlocks(&manager, &callback, "run"); });
    }
    EXPECT_EQ(upload(first, &callback, nullptr, first + " upload"), RS_SYNC_OK);
    // Where the transaction opens first, the later file's id is its key.
    mPortal.command({{"cmd", "cloudfs_start_tx_ids"}, {"base", clash}});
    EXPECT_EQ(upload("f.bin", &callback, nullptr, "f upload"), RS_SYNC_OK);
    const std::vector<JsonValue> starts = mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 50}});
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0]["new_tx"].asInt(), clash);
    std::map<int, UploadFileData> listed;
    mSync->getUploadFileList(listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, clash);
    EXPECT_EQ(listed.begin()->second.name, "f upload");

    // The commit replies are read only now, as a slow portal lets them be:
    // the entry's first.
    std::thread committer([&] { mSync->threadBackupCommitFiles(&manager, &callback, "run"); });
    mSync->setUploadFinished();
    sender.join();
    committer.join();
    EXPECT_EQ(listedNames(), (std::map<int, std::string>{{clash, "f upload"}}));
}

INSTANTIATE_TEST_SUITE_P(Entries, FileSyncNeverListedTest,
                         ::testing::Values(NeverListedCase{"Directory", "5.0.0", true},
                                           NeverListedCase{"EmptyFile", "5.0.0", false},
                                           NeverListedCase{"EmptyFileTransactionOpenedFirst", "4.0.22", false}),
                         [](const ::testing::TestParamInfo<NeverListedCase>& info) { return info.param.label; });

TEST_F(FileSyncPortalTest, StopBeforeTheFirstPartCancels) {
    connect("5.0.0");
    initFolder();
    write("a.bin", randomBytes(1000, 4));
    mSync->initThreads();
    mSync->stopBackupThreads();
    RecordingCallback callback;
    try {
        upload("a.bin", &callback);
        FAIL() << "no cancel";
    } catch (const CancelRequetException& e) {
        EXPECT_EQ(e.getMessage(), "Cancel upload file");
    }
}

// A file touched while it is chunked fails, before its first request or
// after it; either way it is not left on the list of files being uploaded,
// which holds only files the portal still owes an answer for.
TEST_F(FileSyncPortalTest, FileTouchedDuringChunkingFails) {
    connect("5.0.0");
    initFolder(1, 200, true);
    // Touches the file at the touchAt-th progress call: one per 100 chunks,
    // and parts of 200 chunks end before their 200th.
    struct Toucher : RecordingCallback {
        std::string full;
        int touchAt = 0;
        int calls = 0;
        int updateTransferred(const std::string& t, int f, long long b, long long s) override {
            if (++calls == touchAt) {
                struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
                utimensat(AT_FDCWD, full.c_str(), times, 0);
            }
            return RecordingCallback::updateTransferred(t, f, b, s);
        }
    };
    const struct {
        const char* name;
        int touchAt;
        int requests;
    } cases[] = {{"first.bin", 1, 0}, {"second.bin", 2, 1}};
    mSync->initThreads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, randomBytes(300 * 1024, 5));
        Toucher callback;
        callback.full = mDir.path() + "/" + c.name;
        callback.touchAt = c.touchAt;
        const int since = mark();
        CloudFile file = cloudFile(c.name);
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        EXPECT_EQ(mSync->UploadFile({&mFolder, c.name, &file, &mFs, false, std::string("Docs/") + c.name}, &callback,
                                    nullptr, stats),
                  RS_SYNC_FAILED_LOCAL_FILE);
        EXPECT_EQ(stats->getErrMsg(), "File was changed before upload");
        // The portal logs a request when it has read it, which may be after the upload has returned.
        EXPECT_TRUE(agenttest::eventually([&] { return countType(since, 65) >= c.requests; }));
        EXPECT_EQ(countType(since, 65), c.requests);
        EXPECT_TRUE(listedNames().empty());
    }
    mSync->stopBackupThreads();
}

// The record the caller read is what the read bytes are checked against: a
// file that changed after it (as after the backup's scan) fails before any
// request, whether its size, time or kind moved.
TEST_F(FileSyncPortalTest, FileChangedAfterItsRecordWasReadFails) {
    connect("5.0.0");
    initFolder();
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"grown.bin", [](const std::string& full) { std::ofstream(full, std::ios::app) << "more"; }},
        // The read trusts the listed size: a shorter file must not pass as
        // the listed one cut short.
        {"shrunk.bin", [](const std::string& full) { ASSERT_EQ(truncate(full.c_str(), 100), 0); }},
        {"replaced.bin",
         [this](const std::string& full) {
             write("other.bin", randomBytes(7000, 9));
             ASSERT_EQ(std::rename((mDir.path() + "/other.bin").c_str(), full.c_str()), 0);
         }},
        {"touched.bin",
         [](const std::string& full) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
             utimensat(AT_FDCWD, full.c_str(), times, 0);
         }},
        {"linked.bin",
         [this](const std::string& full) {
             write("target.bin", "other bytes");
             std::remove(full.c_str());
             ASSERT_EQ(symlink((mDir.path() + "/target.bin").c_str(), full.c_str()), 0);
         }},
    };
    mSync->initThreads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, randomBytes(5000, 8));
        CloudFile file = cloudFile(c.name);
        c.change(mDir.path() + "/" + c.name);
        RecordingCallback callback;
        const int since = mark();
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        EXPECT_EQ(mSync->UploadFile({&mFolder, c.name, &file, &mFs, false, std::string("Docs/") + c.name}, &callback,
                                    nullptr, stats),
                  RS_SYNC_FAILED_LOCAL_FILE);
        EXPECT_EQ(stats->getErrMsg(), "File was changed before upload");
        EXPECT_EQ(mark(), since);
        EXPECT_TRUE(listedNames().empty());
    }
    mSync->stopBackupThreads();
}

// With attributes checked, a file's extended attributes are part of what
// must not change while it is chunked: present all along they are no change,
// set at the 100th chunk they are one.
TEST_F(FileSyncPortalTest, ExtendedAttributesChangedDuringChunkingFailTheFile) {
    connect("5.0.0");
    initFolder(1, 200, true);
    struct Setter : RecordingCallback {
        std::string full;
        std::string value;
        int updateTransferred(const std::string& t, int f, long long b, long long s) override {
            if (!value.empty()) setxattr(full.c_str(), "user.colour", value.data(), value.size(), 0);
            return RecordingCallback::updateTransferred(t, f, b, s);
        }
    };
    const struct {
        const char* name;
        const char* during;  // empty: left alone
        int result;
    } cases[] = {{"kept.bin", "", RS_SYNC_OK}, {"recoloured.bin", "red", RS_SYNC_FAILED_LOCAL_FILE}};
    mSync->initThreads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, randomBytes(300 * 1024, 6));
        Setter callback;
        callback.full = mDir.path() + "/" + c.name;
        callback.value = c.during;
        ASSERT_EQ(setxattr(callback.full.c_str(), "user.colour", "blue", 4, 0), 0);
        CloudFile file = cloudFile(c.name);
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        EXPECT_EQ(mSync->UploadFile({&mFolder, c.name, &file, &mFs, true, ""}, &callback, nullptr, stats), c.result);
        EXPECT_EQ(stats->getErrMsg(), c.result == RS_SYNC_OK ? "" : "File was changed before upload");
    }
    mSync->stopBackupThreads();
}

TEST_F(FileSyncPortalTest, BlockErrorBelow1000FailsTheBackupRun) {
    connect("5.0.0");
    initFolder();
    write("a.bin", randomBytes(1000, 7));
    scriptError(30, 1, "Out of quota");
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"a.bin"}, callback, manager, nullptr);
    EXPECT_EQ(manager.failed.load(), 1);
    EXPECT_TRUE(mSync->isUploadFailed());
    EXPECT_EQ(mSync->getPortalErrorCode(), 1);
}

// The test portal refuses what a real portal refuses; a refusal the test did
// not script fails the test, so a fault of the agent cannot pass unseen.
TEST_F(FileSyncPortalTest, ARefusalTheTestDidNotScriptFailsIt) {
    connect("5.0.0");
    initFolder();
    for (const bool scripted : {false, true}) {
        SCOPED_TRACE(scripted ? "scripted" : "not scripted");
        const std::string name = scripted ? "b.bin" : "a.bin";
        write(name, randomBytes(1000, scripted ? 10 : 9));
        // The chunk's refusal is scripted; the commit's 1006 behind it is the portal's own.
        mPortal.command({{"cmd", "cloudfs_error"}, {"msg_type", 30}, {"occurrence", 1}, {"code", 1},
                         {"text", "Out of quota"}});
        if (scripted) mPortal.allowRefusals({{"kind", "refusal"}, {"code", 1006}});
        const size_t refusedBefore = mPortal.log({{"kind", "refusal"}, {"code", 1006}}).size();
        RecordingCallback callback;
        RecordingManager manager;
        backupRun({name}, callback, manager, nullptr);
        ASSERT_GT(mPortal.log({{"kind", "refusal"}, {"code", 1006}}).size(), refusedBefore) << "no commit refused";
        if (scripted)
            mPortal.checkRefusals();
        else
            EXPECT_NONFATAL_FAILURE(mPortal.checkRefusals(), "refused a request the test did not script");
    }
}

TEST_F(FileSyncPortalTest, InvalidTransactionAsksTheManagerToRetry) {
    connect("5.0.0");
    initFolder();
    write("a.bin", randomBytes(1000, 8));
    scriptError(30, 1001, "Invalid transaction");
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"a.bin"}, callback, manager, nullptr);
    bool retry = false;
    for (const auto& f : manager.finished) retry |= f.second.find("[retry]") != std::string::npos;
    EXPECT_TRUE(retry);
}

TEST_F(FileSyncPortalTest, CloudSyncPortalErrorsReachWaitForFileUpload) {
    struct Case {
        int msgType;
        int code;
        bool throws;
        int result;
    };
    const Case cases[] = {{250, 1, true, 0}, {250, 1009, false, RS_SYNC_FAILED}, {65, 1009, true, 0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.msgType) + "/" + std::to_string(c.code));
        connect("5.0.0");
        initFolder();
        const std::string name = "f" + std::to_string(n++);
        write(name, randomBytes(1000, 9));
        scriptError(c.msgType, c.code);
        RecordingCallback callback;
        startCloudSyncRun(&callback, nullptr, nullptr);
        EXPECT_EQ(upload(name, &callback), 0);
        try {
            const int result = mSync->waitForFileUpload();
            EXPECT_FALSE(c.throws);
            EXPECT_EQ(result, c.result);
        } catch (const MsgException& e) {
            EXPECT_TRUE(c.throws);
            EXPECT_EQ(e.getCode(), c.code);
        }
        // Without several uploads at once the portal hears nothing of it.
        EXPECT_TRUE(callback.syncEndedFiles().empty());
        EXPECT_EQ(countType(0, 252), 0);
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
    }
}

TEST_F(FileSyncPortalTest, CloudSyncSuccessReportsTheFile) {
    connect("5.0.0", true);
    initFolder();
    write("ok.bin", randomBytes(200000, 10));
    RecordingCallback callback;
    startCloudSyncRun(&callback, nullptr, nullptr);
    EXPECT_EQ(upload("ok.bin", &callback, nullptr, "ok upload"), 0);
    EXPECT_EQ(mSync->waitForFileUpload(), 0);
    ASSERT_EQ(callback.syncEndedFiles().size(), 1u);
    EXPECT_EQ(callback.syncEndedFiles()[0].status, RS_SYNC_OK);
    std::map<int, UploadFileData> list;
    mSync->getUploadFileList(list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(mSync->isUploadFailed());
}

// The sync engine's cache says whether the file's failure is reported:
// not for a file the policy rejected already.
TEST_F(FileSyncPortalTest, LockedFileGoesToTheHandlerAndTheCacheDecidesTheReport) {
    struct Case {
        const char* name;
        int synced;
        bool reported;
    };
    const Case cases[] = {{"pending", FILE_SYNC_PENDING, true}, {"rejected", FILE_SYNC_REJECTED_BY_POLICY, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        synccachetest::RecordingCloudSyncHandler engine;
        TempDir cacheDir;
        SyncCacheInfo::mFirstRun = false;
        SyncCacheInfo info(cacheDir.path(), &engine);
        std::unique_ptr<SyncCacheWriter> cache = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
        const std::string name = std::string(c.name) + ".bin";
        synccachetest::insertFile(cache->db(), synccachetest::FileRow("Docs", name).folder(kFolderId).synced(c.synced));

        mLocked.locked.clear();
        connect("5.0.0", true);
        initFolder();
        write(name, randomBytes(1000, 11));
        scriptError(65, 1008, "locked");
        RecordingCallback callback;
        RecordingErrorHandler errors;
        startCloudSyncRun(&callback, cache.get(), &errors);
        EXPECT_EQ(upload(name, &callback), 0);
        EXPECT_THROW(mSync->waitForFileUpload(), MsgException);
        EXPECT_EQ(mLocked.locked, std::vector<std::string>{"Docs/" + name});
        EXPECT_EQ(errors.reported, std::vector<std::string>{"7 Docs/" + name + " 1008"});
        if (c.reported) {
            ASSERT_EQ(callback.syncEndedFiles().size(), 1u);
            EXPECT_EQ(callback.syncEndedFiles()[0].status, RS_SYNC_FAILED);
        } else {
            EXPECT_TRUE(callback.syncEndedFiles().empty());
        }
        // The portal hears of the failure either way.
        const std::vector<JsonValue> failed = mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 252}});
        ASSERT_FALSE(failed.empty());
        EXPECT_EQ(failed.back()["gvsn_device"].asString(), "dev");
        EXPECT_EQ(failed.back()["error_id"].asInt(), 1008);
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
    }
}

// Once a run's upload is finished the cloud-sync threads wait for more work
// on their conditions: a file uploaded then is sent and committed without the
// clock moving.
TEST_F(FileSyncPortalTest, CloudSyncThreadsIdleAfterARunTakeTheNextFileWithTheClockStill) {
    FakeClock clock;
    connect("5.0.0", true);
    initFolder();
    write("next.bin", randomBytes(3000, 56));
    RecordingCallback callback;
    startCloudSyncRun(&callback, nullptr, nullptr);
    mSync->setUploadFinished();
    EXPECT_EQ(upload("next.bin", &callback, nullptr, "next upload"), 0);
    ASSERT_TRUE(agenttest::eventually([&] { return callback.syncEndedFiles().size() == 1; }, 60000));
    EXPECT_EQ(callback.syncEndedFiles()[0].status, RS_SYNC_OK);
    EXPECT_EQ(countType(0, 30), 1);
    EXPECT_TRUE(listedNames().empty());
}

// Takes the number of a file's commit request as its record is made, so that
// the request then fails: the number was handed out, not reserved.
class CommitSeqTakingCallback : public RecordingCallback {
public:
    explicit CommitSeqTakingCallback(CloudFS& client) : mClient(client) {}
    int updateTransferred(const std::string& name, int files, long long bytes, long long sentBytes) override {
        if (files == 1 && !taken) {
            const int next = mClient.getRequestNextSeq();
            taken.reset(mClient.createSyncRequest(nullptr, static_cast<uint16_t>(next - 1), 0));
        }
        return RecordingCallback::updateTransferred(name, files, bytes, sentBytes);
    }
    std::unique_ptr<KolpSender> taken;

private:
    CloudFS& mClient;
};

// A commit request that throws takes its record back: the end of the run
// waits for no reply to a request that was never sent.
TEST_F(FileSyncPortalTest, ACommitRequestThatThrowsLeavesNothingWaitingForItsReply) {
    connect("5.0.0", true);
    initFolder();
    write("empty", "");
    CommitSeqTakingCallback callback(mLink->client());
    startCloudSyncRun(&callback, nullptr, nullptr);
    EXPECT_THROW(upload("empty", &callback), Exception);
    ASSERT_TRUE(callback.taken);
    mSync->setUploadFinished();
    std::atomic<bool> ended{false};
    std::thread end([&] {
        mSync->waitForFileUpload();
        ended = true;
    });
    const bool endedAlone = agenttest::eventually([&] { return ended.load(); }, 30000);
    // The request that took the number goes out empty as it is let go.
    mPortal.allowRefusals({{"kind", "refusal"}, {"text", "Unknown message type None"}});
    callback.taken.reset();
    // Without the record's return only a stop ends the wait, and the
    // committer waits on the link until it closes.
    if (!endedAlone) mLink->close();
    mSync->waitForThreads();
    end.join();
    EXPECT_TRUE(endedAlone);
    EXPECT_TRUE(callback.syncEndedFiles().empty());
}

TEST_F(FileSyncPortalTest, StartingCloudSyncThreadsTwiceKeepsThem) {
    connect("5.0.0");
    RecordingCallback callback;
    startCloudSyncRun(&callback, nullptr, nullptr);
    EXPECT_TRUE(mSync->hasSenderThread());
    mSync->startThreadsForCloudSync(&callback, nullptr, nullptr);
    EXPECT_TRUE(mSync->hasSenderThread());
    EXPECT_TRUE(mSync->hasCommitThread());
    EXPECT_FALSE(mSync->isUploadFailed());
}

// The upload task's start repair ends on its own thread and starts the
// threads then, which under load may be after the portal's first upload
// request was taken: the file in flight must not be forgotten.
TEST_F(FileSyncPortalTest, StartingCloudSyncThreadsWhileAFileWaitsForItsReplyKeepsTheFile) {
    connect("5.0.0", true);
    initFolder();
    write("first.bin", randomBytes(3000, 54));
    write("second.bin", randomBytes(3000, 55));
    // The first file's missing-chunks reply waits for the second's request.
    mPortal.transferScript({{"msg_type", 65}, {"hold", 2}});
    RecordingCallback callback;
    startCloudSyncRun(&callback, nullptr, nullptr);
    EXPECT_EQ(upload("first.bin", &callback, nullptr, "first upload"), 0);
    ASSERT_TRUE(agenttest::eventually([&] { return countType(0, 65) == 1; }));
    mSync->startThreadsForCloudSync(&callback, nullptr, nullptr);
    EXPECT_EQ(upload("second.bin", &callback, nullptr, "second upload"), 0);
    ASSERT_TRUE(agenttest::eventually([&] { return callback.syncEndedFiles().size() == 2; }))
        << callback.syncEndedFiles().size() << " of the two files ended";
    const std::vector<Ended> ended = callback.syncEndedByName();
    EXPECT_EQ(ended[0].name, "first.bin");
    EXPECT_EQ(ended[1].name, "second.bin");
    for (const Ended& file : ended) EXPECT_EQ(file.status, RS_SYNC_OK) << file.name;
    EXPECT_EQ(countType(0, 30), 2);
    EXPECT_TRUE(listedNames().empty());
}

TEST_F(FileSyncPortalTest, HeldRepliesNeverLetTooManyRequestsWait) {
    connect("5.0.0");
    initFolder(1, 5, true);
    // 1 KB chunks in parts of 5: 600 parts, 3000 block puts.
    write("many.bin", randomBytes(3000 * 1024, 50));
    mPortal.command({{"cmd", "transfer_watch"}, {"name", "parts"}, {"msg_types", JsonValue::Array{60, 65}}});
    mPortal.command({{"cmd", "transfer_watch"}, {"name", "blocks"}, {"msg_types", JsonValue::Array{30, 250}}});
    mPortal.transferScript({{"msg_type", 60}, {"delay", 0.3}});
    // Block puts are answered only in batches of 1000: the run ends only if
    // the sender lets exactly that many wait.
    mPortal.transferScript({{"msg_type", 30}, {"hold", 1000}});
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"many.bin"}, callback, manager, nullptr);
    ASSERT_EQ(callback.endedFiles().size(), 1u);
    EXPECT_EQ(callback.endedFiles()[0].status, RS_SYNC_OK);
    const JsonValue counts = mPortal.command({{"cmd", "transfer_counts"}});
    EXPECT_EQ(counts["requests"]["30"].asInt(), 3000);
    EXPECT_EQ(counts["groups"]["blocks"]["max"].asInt(), 1000);
    EXPECT_LE(counts["groups"]["parts"]["max"].asInt(), 100);
}

TEST_F(FileSyncPortalTest, AFileIsCommittedOnlyOnceEveryPartIsSentWhateverOrderTheRepliesCome) {
    connect("5.0.0");
    // 1 KB chunks in parts of 5: three parts, the first opening the
    // transaction (65), the other two listed by 60s that the portal answers
    // last part first. The portal refuses the commit of a file whose chunks
    // have not all arrived.
    initFolder(1, 5, true);
    write("parts.bin", randomBytes(15 * 1024, 53));
    mPortal.transferScript({{"msg_type", 60}, {"hold", 2}});
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"parts.bin"}, callback, manager, nullptr);
    ASSERT_EQ(callback.endedFiles().size(), 1u);
    EXPECT_EQ(callback.endedFiles()[0].status, RS_SYNC_OK);
    const JsonValue counts = mPortal.command({{"cmd", "transfer_counts"}});
    EXPECT_EQ(counts["requests"]["30"].asInt(), 15);
}

TEST_F(FileSyncPortalTest, ChunkRewrittenAfterChunkingFailsTheFile) {
    connect("5.0.0", true);
    initFolder(1, 640000, true);
    write("rewritten.bin", randomBytes(4096, 51));
    write("other.bin", randomBytes(1000, 52));
    // The first missing-chunks request waits for the second.
    mPortal.transferScript({{"msg_type", 65}, {"hold", 2}});
    RecordingCallback callback;
    startCloudSyncRun(&callback, nullptr, nullptr);
    EXPECT_EQ(upload("rewritten.bin", &callback, nullptr, "rewritten"), 0);
    {
        // Same file, same size, other bytes in its first chunk.
        std::fstream file(mDir.path() + "/rewritten.bin", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file << "rewritten";
    }
    EXPECT_EQ(upload("other.bin", &callback, nullptr, "other"), 0);
    mSync->waitForFileUpload();
    const std::vector<Ended> ended = callback.syncEndedByName();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1].name, "rewritten.bin");
    EXPECT_EQ(ended[1].status, RS_SYNC_FAILED_LOCAL_FILE);
    EXPECT_EQ(ended[1].message, "File changed during processing");
    EXPECT_EQ(ended[0].status, RS_SYNC_OK);
    const std::vector<JsonValue> failed = mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 252}});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["gvsn_device"].asString(), "dev");
    EXPECT_EQ(failed[0]["gvsn_version"].asInt(), 5);
    EXPECT_EQ(failed[0]["error_id"].asInt(), 1000);
}

// The chunks read ahead of the sender stay within maxChunksInMemoryKB: 8 KiB
// holds two 1 KiB chunks with room for their payloads, never three.
TEST_F(FileSyncPortalTest, ChunksReadAheadStayWithinTheMemorySetting) {
    connect("5.0.0", true, 8);
    initFolder(1, 640000, true);
    const std::string data = randomBytes(200 * 1024, 61);
    write("many.bin", data);
    RecordingCallback callback;
    startCloudSyncRun(&callback, nullptr, nullptr);
    EXPECT_EQ(upload("many.bin", &callback, nullptr, "many"), 0);
    mSync->waitForFileUpload();
    const std::vector<Ended> ended = callback.syncEndedByName();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].status, RS_SYNC_OK);
    EXPECT_EQ(mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 30}}).size(), 200u);
    EXPECT_LE(mSync->peakChunkBytesInHand(), 8u * 1024);
    EXPECT_EQ(mSync->peakChunkBytesInHand(), 2 * BlockPreparer::chargeOf(1024));
}

// A file of 256 chunks of 1 KiB changed after chunking, at chunk `changed`:
// the chunks before it are sent, the changed one and all after it are not.
struct ChangedChunkCase {
    const char* name;
    int changed;
    bool cutShort;    // else rewritten in place
    int cutInto;      // bytes of the changed chunk left when cut short
    bool keepsTimes;  // the rewrite puts the file's times back, as some tools do
};

class FileSyncChangedChunkTest : public FileSyncPortalTest,
                                 public ::testing::WithParamInterface<ChangedChunkCase> {};

TEST_P(FileSyncChangedChunkTest, FailsTheFileAfterSendingOnlyTheChunksBeforeIt) {
    const ChangedChunkCase& c = GetParam();
    connect("5.0.0", true);
    initFolder(1, 640000, true);
    const std::string path = mDir.path() + "/changed.bin";
    write("changed.bin", randomBytes(256 * 1024, 53));
    write("other.bin", randomBytes(1000, 54));
    // The file's missing-chunks request waits for the other file's.
    mPortal.transferScript({{"msg_type", 65}, {"hold", 2}});
    RecordingCallback callback;
    startCloudSyncRun(&callback, nullptr, nullptr);
    EXPECT_EQ(upload("changed.bin", &callback, nullptr, "changed"), 0);
    if (c.cutShort) {
        ASSERT_EQ(truncate(path.c_str(), c.changed * 1024 + c.cutInto), 0);
    } else {
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(c.changed * 1024 + 100);
            file << "rewritten";
        }
        if (c.keepsTimes) {
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }
    EXPECT_EQ(upload("other.bin", &callback, nullptr, "other"), 0);
    mSync->waitForFileUpload();
    const std::vector<Ended> ended = callback.syncEndedByName();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].name, "changed.bin");
    EXPECT_EQ(ended[0].status, RS_SYNC_FAILED_LOCAL_FILE);
    EXPECT_EQ(ended[0].message, "File changed during processing");
    EXPECT_EQ(ended[1].status, RS_SYNC_OK);
    // The other file's one chunk, and the changed file's up to the change.
    EXPECT_EQ(mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 30}}).size(),
              static_cast<size_t>(c.changed) + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSyncChangedChunkTest,
                         ::testing::Values(ChangedChunkCase{"RewrittenSecond", 1, false, 0, false},
                                           ChangedChunkCase{"RewrittenFarIn", 200, false, 0, false},
                                           ChangedChunkCase{"RewrittenLast", 255, false, 0, false},
                                           ChangedChunkCase{"RewrittenKeepingItsTimes", 120, false, 0, true},
                                           ChangedChunkCase{"CutInsideAChunk", 150, true, 512, false},
                                           ChangedChunkCase{"CutAtAChunkStart", 150, true, 0, false}),
                         [](const ::testing::TestParamInfo<ChangedChunkCase>& info) {
                             return std::string(info.param.name);
                         });

// Direct storage: the portal answers missing chunks with storage URLs.
class FileSyncDirectStorageTest : public FileSyncPortalTest {
protected:
    void SetUp() override { setenv("SSL_CERT_FILE", mPortal.caFile().c_str(), 1); }
    void TearDown() override {
        FileSyncPortalTest::TearDown();
        unsetenv("SSL_CERT_FILE");
    }
    void connectDirect(const std::string& form) {
        connect("5.0.0");
        mLink->client().setDirectStorageMode(CLOUD_STORAGE_DIRECT_ON);
        mPortal.command({{"cmd", "cloudfs_missing_form"}, {"form", form}, {"storage", mPortal.storage()}});
    }
};

TEST_F(FileSyncDirectStorageTest, MissingChunksGoWhereTheReplySendsThem) {
    struct Case {
        const char* form;
        int storagePuts;
        int blockPuts;
        int blockCommits;
    };
    const Case cases[] = {{"238", 3, 0, 3}, {"239", 0, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        mPortal.command({{"cmd", "storage_clear"}});
        connectDirect(c.form);
        initFolder(1, 640000, true);
        const std::string content = randomBytes(2048 + 1000, c.form[2]);
        const std::string name = std::string("direct") + c.form;
        write(name, content);
        RecordingCallback callback;
        RecordingManager manager;
        const int since = mark();
        const int storageSince = static_cast<int>(mPortal.log({{"kind", "storage_request"}}).size());
        backupRun({name}, callback, manager, nullptr);
        ASSERT_EQ(callback.endedFiles().size(), 1u);
        EXPECT_EQ(callback.endedFiles()[0].status, RS_SYNC_OK);
        EXPECT_EQ(countType(since, 30), c.blockPuts);
        EXPECT_EQ(countType(since, 35), c.blockCommits);
        std::vector<JsonValue> puts = mPortal.log({{"kind", "storage_request"}, {"method", "PUT"}});
        puts.erase(puts.begin(), puts.begin() + std::min<size_t>(storageSince, puts.size()));
        ASSERT_EQ(static_cast<int>(puts.size()), c.storagePuts);
        if (c.storagePuts == 0) {
            mSync->waitForThreads();
            mSync.reset();
            mLink.reset();
            continue;
        }
        // Walked by index: 1024, 1024 and the 1000-byte tail, each body
        // the marker and the chunk.
        std::vector<int> lengths;
        for (const JsonValue& put : puts) {
            lengths.push_back(put["body_len"].asInt());
            EXPECT_EQ(put["head"].asString().substr(0, 2), "01");
            EXPECT_TRUE(put["query"].asBool());
        }
        EXPECT_EQ(lengths, (std::vector<int>{1025, 1025, 1001}));
        std::vector<int> committed;
        for (const JsonValue& commit : mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 35}}))
            committed.push_back(commit["stored_len"].asInt());
        EXPECT_EQ(committed, lengths);
        // The store holds what storage got: the file, less each marker.
        std::string stored;
        const JsonValue blocks = store()["blocks"];
        for (const auto& block : blocks.asObject()) {
            const std::string hex = block.second["payload_hex"].asString();
            EXPECT_EQ(hex.substr(0, 2), "01");
            stored += hex.substr(2);
        }
        EXPECT_EQ(stored.size(), content.size() * 2);
        EXPECT_EQ(store()["files"].asArray().size(), 1u);
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
    }
}

TEST_F(FileSyncDirectStorageTest, RefusedStorageFailsTheFileWithoutACommit) {
    connectDirect("238");
    initFolder(1, 640000, true);
    write("refused.bin", randomBytes(1000, 40));
    mPortal.command({{"cmd", "storage_script"}, {"method", "PUT"}, {"status", 403}});
    RecordingCallback callback;
    RecordingManager manager;
    backupRun({"refused.bin"}, callback, manager, nullptr);
    EXPECT_EQ(mPortal.log({{"kind", "storage_request"}, {"status", 403}}).size(), 1u);
    EXPECT_EQ(countType(0, 35), 0);
    EXPECT_EQ(manager.failed.load(), 1);
    ASSERT_EQ(callback.endedFiles().size(), 1u);
    EXPECT_EQ(callback.endedFiles()[0].status, RS_SYNC_FAILED);
    EXPECT_TRUE(store()["files"].asArray().empty());
}

TEST_F(FileSyncPortalTest, EachUploadOfAChunkCarriesItsOwnIv) {
    connect("5.0.0");
    const std::string key(32, '\x5a');
    const std::string content = randomBytes(3000, 41);
    write("secret.bin", content);
    std::vector<std::string> payloads;
    for (int folderId : {kFolderId, kFolderId + 1}) {
        mFolder.init(folderId, false, true, key.data(), MockFilesOff, FolderChunking{true, 4, 640000}, 0, "owner");
        RecordingCallback callback;
        RecordingManager manager;
        backupRun({"secret.bin"}, callback, manager, nullptr);
        const JsonValue blocks =
            mPortal.command({{"cmd", "cloudfs_store"}, {"folder", folderId}})["store"]["blocks"];
        ASSERT_EQ(blocks.asObject().size(), 1u);
        payloads.push_back(blocks.asObject().begin()->second["payload_hex"].asString());
    }
    // 0x01, the IV, then the cipher text of 3000 bytes padded to 3008.
    ASSERT_EQ(payloads[0].size(), 2u * (1 + 16 + 3008));
    ASSERT_EQ(payloads[1].size(), payloads[0].size());
    EXPECT_NE(payloads[0].substr(2, 32), payloads[1].substr(2, 32));
    EXPECT_NE(payloads[0].substr(34), payloads[1].substr(34));
}

// The cache rows of a run are written a batch at a time: more files than one
// batch holds are in flight, one of them is refused, and in one case the
// link drops partway. Every file whose commit was answered has its row, and
// no other file has one, however the run ends.
TEST_F(FileSyncPortalTest, CacheRowsNameExactlyTheFilesWhoseCommitWasAnswered) {
    struct Case {
        const char* name;
        int dropAtCommit;  // 0: the run ends normally
    };
    const int files = static_cast<int>(CommittedRows::kBatch) + 44;
    const Case cases[] = {{"run ends", 0}, {"link cut", files - 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect("5.0.0");
        initFolder();
        std::vector<std::string> names;
        for (int i = 0; i < files; ++i) {
            names.push_back(std::string(c.name[0] == 'r' ? "r" : "c") + std::to_string(i) + ".bin");
            write(names.back(), randomBytes(700 + i, 1000 + static_cast<unsigned>(i)));
        }
        scriptError(250, 1008, "locked", 5);
        if (c.dropAtCommit) mPortal.command({{"cmd", "cloudfs_drop"}, {"msg_type", 250}, {"occurrence", c.dropAtCommit}});
        RecordingCache cache;
        RecordingCallback callback;
        RecordingManager manager;
        mSync->clearUploadFiles();
        withRunThreads(callback, manager, [&] {
            try {
                for (const std::string& name : names) upload(name, &callback, &cache);
            } catch (const Exception& e) {
                // The cut shows as whichever failure the upload meets first.
                EXPECT_TRUE(c.dropAtCommit) << "only the cut link fails an upload: " << e.what();
            }
        });
        std::set<std::string> answered;
        for (const Ended& e : callback.endedFiles())
            if (e.status == RS_SYNC_OK) answered.insert("Docs/" + e.name + ":1:" + std::to_string(700 + std::stoi(e.name.substr(1))));
        const std::set<std::string> rows(cache.inserted.begin(), cache.inserted.end());
        EXPECT_EQ(rows.size(), cache.inserted.size()) << "a row written twice";
        EXPECT_EQ(rows, answered);
        if (c.dropAtCommit) {
            EXPECT_LT(answered.size(), static_cast<size_t>(c.dropAtCommit));
        } else {
            EXPECT_EQ(answered.size(), static_cast<size_t>(files - 1));
        }
        EXPECT_EQ(answered.count("Docs/" + names[4] + ":1:704"), 0u) << "the refused file";
        std::set<std::string> stored;
        const JsonValue held = store()["files"];
        for (const JsonValue& file : held.asArray()) stored.insert(file["name"].asString());
        for (const std::string& row : rows) {
            const std::string name = row.substr(5, row.find(':') - 5);
            EXPECT_EQ(stored.count(name), 1u) << name << " has a row but the portal does not hold it";
        }
        mSync->waitForThreads();
        mSync.reset();
        mLink.reset();
    }
}

// In cloud sync the commit thread marks the answered files synced in the
// sync cache, a batch at a time: every file whose commit the portal
// answered is marked while the threads still run, and the refused one stays
// pending so that it is sent again.
TEST_F(FileSyncPortalTest, CloudSyncMarksExactlyTheFilesWhoseCommitWasAnswered) {
    synccachetest::RecordingCloudSyncHandler engine;
    TempDir cacheDir;
    SyncCacheInfo::mFirstRun = false;
    SyncCacheInfo info(cacheDir.path(), &engine);
    std::unique_ptr<SyncCacheWriter> cache = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    connect("5.0.0", true);
    initFolder();
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "m" + std::to_string(i) + ".bin";
        write(name, randomBytes(300 + i, 2000 + static_cast<unsigned>(i)));
        synccachetest::insertFile(
            cache->db(), synccachetest::FileRow("Docs", name).folder(kFolderId).guid("dev", 100 + i).gvsn("dev", 100 + i));
    }
    scriptError(250, 1008, "locked", 5);
    RecordingCallback callback;
    RecordingErrorHandler errors;
    startCloudSyncRun(&callback, cache.get(), &errors);
    for (int i = 0; i < kFiles; ++i) {
        CloudFile file = cloudFile("m" + std::to_string(i) + ".bin");
        file.mGuid = FileGuid("dev", 100 + i);
        file.mGvsn.version = 100 + i;
        auto stats = boost::shared_ptr<FileSyncStatistics>(new FileSyncStatistics);
        EXPECT_EQ(mSync->UploadFile({&mFolder, file.mName, &file, &mFs, false, ""}, &callback, nullptr, stats), 0);
    }
    const auto synced = [&] {
        std::set<std::string> names;
        SqliteStatement query(cache->db(), "SELECT name FROM files WHERE synced = 1;");
        while (query.step()) names.insert(query.columnText(0));
        return names;
    };
    ASSERT_TRUE(agenttest::eventually([&] { return callback.syncEndedFiles().size() == kFiles; }));
    std::set<std::string> answered;
    for (const Ended& e : callback.syncEndedFiles())
        if (e.status == RS_SYNC_OK) answered.insert(e.name);
    EXPECT_EQ(answered.size(), static_cast<size_t>(kFiles - 1));
    EXPECT_TRUE(agenttest::eventually([&] { return synced() == answered; })) << "marked before the threads end";
    EXPECT_EQ(synced().count("m4.bin"), 0u) << "the refused file";
    mSync->waitForThreads();
    EXPECT_EQ(synced(), answered);
    mSync.reset();
    mLink.reset();
}

TEST(FileSyncTimeStampTest, InsertsTheStampAfterTheLastDot) {
    setenv("TZ", "UTC", 1);
    tzset();
    const long long timeMs = 1614834367000LL;  // 2021-03-04T05:06:07Z
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"report.txt", "report.2021-03-04T05-06-07.txt"},
        {"report", "report2021-03-04T05-06-07."},
        {"a.b.c", "a.b.2021-03-04T05-06-07.c"},
        {"end.", "end.2021-03-04T05-06-07."},
    };
    for (const Case& c : cases) EXPECT_EQ(FileSync::addTimeStamp(c.name, timeMs), c.expected) << c.name;
}

}  // namespace
