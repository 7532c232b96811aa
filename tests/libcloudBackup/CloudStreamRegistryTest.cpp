// Streamed reads of cloud files against the test portal, through the
// stream registry and a concurrent download manager: what is fetched for
// random reads, reads at the edges, readers sharing a task, a newer
// version beside an older one, and how every kind of failure reaches the
// readers.
#include "common/LocalFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CompressionFactory.h"
#include "fileSync/FileSync.h"
#include "libagent/ConsumersManager.h"
#include "libcloudBackup/syncTransfer/CloudStreamRegistry.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/ConcurrentCloudFileInputStream.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadManager.h"
#include "libcloudBackup/syncTransfer/PendingStreamingTask.h"
#include "tests/fileSync/PortalDocsFiles.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace {

constexpr int kFolderId = 11;
constexpr long long kChunk = 65536;
constexpr int kChunksPerMap = 100;
// 50 MiB make 800 chunks of 64 KiB, and with 100 chunks to a map file that is eight map parts.
constexpr long long kFileSize = 50LL << 20;
const std::string kKey(32, '\x5a');

using Stream = std::unique_ptr<ConcurrentCloudFileInputStream>;

// The byte the portal's pattern file holds at offset.
char patternByte(long long offset, uint64_t seed) {
    // The pattern is a 16-byte unit, the seed followed by the chunk number, repeated through the
    // chunk. Data from a wrong chunk or another version therefore shows up. Offset 65544 is byte 8
    // of chunk 1, the first byte of the chunk number.
    const uint64_t unit[2] = {seed, static_cast<uint64_t>(offset / kChunk)};
    return reinterpret_cast<const char*>(unit)[(offset % kChunk) % 16];
}

// Where the bytes differ from the pattern, or -1.
long long firstMismatch(const std::vector<char>& bytes, long long offset, uint64_t seed) {
    // The result is an offset in the file, not an index into the buffer. An empty buffer has no
    // mismatch and gives -1.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != patternByte(offset + static_cast<long long>(i), seed)) return offset + static_cast<long long>(i);
    return -1;
}

bool hasCacheFile(const std::string& dir) {
    bool found = false;
    // A directory that cannot be opened counts as holding no cache file, so a false result means
    // something only if the directory exists.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find(FSUtils::TEMP_PREFIX) != std::string::npos) found = true;
        closedir(d);
    }
    return found;
}

// Connects a test portal, a download manager and a stream registry, which every test but one reads
// through. Streams are locals of a test body, so they are closed before TearDown takes the link
// away.
class CloudStreamRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the link is built, so that certificate checks can find the test portal's own
        // CA file.
        setenv("SSL_CERT_FILE", mPortal.caFile().c_str(), 1);
        mLink = std::make_unique<PortalLink>(mPort, mPortal.caFile(), "5.0.0");
        mSync = std::make_unique<FileSync>(&mLink->client(), mLink->factory(), 0, nullptr, false);
        // Folder ID and key have to match those putFile sends to the portal, or the file's content
        // could not be read back.
        mFolder.init(kFolderId, false, false, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000},
                     CompressionFactory::Gzip, "owner");
        // Cache files of running streams appear in this directory, where hasCacheFile looks for
        // them.
        mkdir((mTarget / "Docs").c_str(), 0755);
        // The setting is static and outlives the fixture, so TearDown sets it again. 256 KB are
        // four chunks.
        CloudStreamRegistry::setStreamReadAheadInKB(256);
    }
    void TearDown() override {
        // The manager stops first, while the sync and the link still exist. The sync was built on
        // the link's client and therefore goes before the link.
        mManager.stop();
        mSync.reset();
        mLink.reset();
        ConsumersManager::resetInstance();
        unsetenv("SSL_CERT_FILE");
        CloudStreamRegistry::setStreamReadAheadInKB(5120);
    }
    // A pattern file of 64 KiB chunks, 100 to a map file, as version
    // (dev, gvsn) of the file with GUID (dev, 1).
    CloudFile putFile(const std::string& name, long long size, uint64_t seed, long long gvsn = 1) {
        mPortal.command({{"cmd", "cloudfs_put_pattern"},
                         {"folder", kFolderId},
                         {"key", StringUtils::hexEncode(kKey.data(), static_cast<unsigned>(kKey.size()))},
                         {"path", "Docs"},
                         {"name", name},
                         {"size", static_cast<double>(size)},
                         {"chunk_size", static_cast<double>(kChunk)},
                         {"chunks_per_map", kChunksPerMap},
                         {"seed", static_cast<double>(seed)}});
        // The local description has to agree with what the portal stores. Files made here share
        // one GUID whatever their name, so gvsn is what tells two versions apart.
        CloudFile file = docsFile(name, size);
        file.mGuid.device = file.mGvsn.device = "dev";
        file.mGuid.version = 1;
        file.mGvsn.version = gvsn;
        return file;
    }
    Stream open(CloudFile& file) {
        // The registry returns a raw pointer that the caller owns. Wrapping it means that leaving
        // the scope closes the reader; it can be null, so tests check it first.
        return Stream(mRegistry.getfileStream(&mLink->client(), &mFolder, "0", &file, &mTargetFs, mSync.get(),
                                              &mManager, &mCounters));
    }
    // Reads size bytes at offset and checks them against the pattern.
    void expectRead(ConcurrentCloudFileInputStream& stream, long long offset, int size, int expected,
                    uint64_t seed) {
        std::vector<char> buffer(static_cast<size_t>(size));
        const int got = stream.read(buffer.data(), offset, size);
        // ASSERT in a helper leaves the helper alone, so the calling test goes on after a wrong
        // count.
        ASSERT_EQ(expected, got) << "at " << offset;
        // Cut to the bytes really read, so the untouched rest of the buffer is not compared with
        // the pattern.
        buffer.resize(static_cast<size_t>(got > 0 ? got : 0));
        EXPECT_EQ(-1, firstMismatch(buffer, offset, seed)) << "read at " << offset;
    }
    // Returns how often the portal has served each chunk and each map part of the file.
    JsonValue fileGets(const std::string& name) {
        return mPortal.command({{"cmd", "cloudfs_file_gets"}, {"folder", kFolderId}, {"path", "Docs"}, {"name", name}});
    }
    // Readers on threads of their own, each reading one chunk's first byte.
    std::vector<int> readTogether(const std::vector<std::pair<ConcurrentCloudFileInputStream*, long long>>& reads) {
        // launch::async forces real threads. Deferred calls would run one after another inside
        // get, and a reader waiting for a second request to arrive would then wait forever.
        // Results come back in the order of the reads.
        std::vector<std::future<int>> results;
        for (const auto& read : reads)
            results.push_back(std::async(std::launch::async, [read] {
                char byte;
                return read.first->read(&byte, read.second, 1);
            }));
        std::vector<int> out;
        for (auto& result : results) out.push_back(result.get());
        return out;
    }

    TempDir mTarget;
    LocalFS mTargetFs{mTarget.path(), false};
    TestPortal mPortal;
    // Needs mPortal to be constructed already, so the order of these members matters.
    int mPort = mPortal.listen(TestPortal::Cert::Good);
    std::unique_ptr<PortalLink> mLink;
    std::unique_ptr<FileSync> mSync;
    CloudFolder mFolder;
    CloudSyncCounters mCounters;
    // Before the registry: a task tells the manager when it goes.
    ConcurrentDownloadManager mManager{4, 4};
    CloudStreamRegistry mRegistry;
};

TEST_F(CloudStreamRegistryTest, RandomReadsFetchOnlyTheTouchedChunksAndTheirReadAheadWindows) {
    CloudFile file = putFile("big", kFileSize, 1);
    Stream stream = open(file);
    ASSERT_NE(nullptr, stream);
    // 256 KB of read-ahead over 64 KB chunks.
    const long long window = 4;
    // 256 KB divided by 64 KB chunks gives 4, which the bounds below rely on.
    ASSERT_EQ(static_cast<unsigned long long>(window), stream->getHandle()->task->getReadAheadWindow());
    std::mt19937_64 random(5);
    std::set<long long> touched;
    long long farthest = 0;
    for (int i = 0; i < 20; ++i) {
        // The upper limit keeps all 3000 bytes inside the file, so no read comes back short.
        const long long offset = static_cast<long long>(random() % static_cast<uint64_t>(kFileSize - 3000));
        expectRead(*stream, offset, 3000, 3000, 1);
        touched.insert(offset / kChunk);
        // A read is shorter than a chunk and touches two at most, the one with its first byte and
        // the one with its last. A read at 65000 ends at 67999 and touches chunks 0 and 1.
        touched.insert((offset + 2999) / kChunk);
        farthest = std::max(farthest, offset + 2999);
    }
    const JsonValue gets = fileGets("big");
    const auto& chunks = gets["chunks"].asArray();
    ASSERT_EQ(static_cast<size_t>(kFileSize / kChunk), chunks.size());
    size_t fetched = 0;
    for (size_t index = 0; index < chunks.size(); ++index) {
        const int count = chunks[index].asInt();
        const auto at = static_cast<long long>(index);
        if (touched.count(at)) {
            // Exactly one fetch, even if several reads hit the chunk or read-ahead had brought it
            // in earlier.
            EXPECT_EQ(1, count) << "touched chunk " << index;
        }
        EXPECT_LE(count, 1) << "chunk " << index << " fetched twice";
        if (count == 0) continue;
        ++fetched;
        // Within the window of a touched chunk at or before it.
        const auto below = touched.upper_bound(at);
        EXPECT_TRUE(below != touched.begin() && at - *std::prev(below) < window) << "chunk " << index;
    }
    EXPECT_LE(fetched, touched.size() * window);
    // Map parts in order up to the farthest read, none beyond.
    const auto& maps = gets["maps"].asArray();
    // A part covers 100 * 65536 = 6553600 bytes. If the farthest byte read were 20000000, parts 0
    // to 3 would each be fetched once and parts 4 to 7 not at all.
    for (size_t part = 0; part < maps.size(); ++part)
        EXPECT_EQ(static_cast<long long>(part) <= farthest / (kChunk * kChunksPerMap) ? 1 : 0, maps[part].asInt())
            << "map part " << part;
}

TEST_F(CloudStreamRegistryTest, ReadsAtTheEdgesOfChunksAndOfTheFile) {
    // Three full chunks and a last one of 1000 bytes, so the end of the file does not fall on a
    // chunk boundary.
    const long long size = 3 * kChunk + 1000;
    CloudFile file = putFile("edges", size, 2);
    Stream stream = open(file);
    ASSERT_NE(nullptr, stream);
    // The second case runs from 65526 to 131081: the last 10 bytes of chunk 0, all of chunk 1 and
    // 10 bytes of chunk 2. Reads across the end are cut short, and at or beyond it they return 0,
    // not an error.
    const struct {
        const char* what;
        long long offset;
        int size;
        int expected;
    } cases[] = {
        {"over two chunks", kChunk - 100, 200, 200},
        {"over three chunks", kChunk - 10, static_cast<int>(kChunk) + 20, static_cast<int>(kChunk) + 20},
        {"past the end", size - 10, 100, 10},
        {"at the size", size, 100, 0},
        {"beyond the size", size + kChunk, 100, 0},
        {"nothing asked", 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRead(*stream, c.offset, c.size, c.expected, 2);
    }
    // The whole file, as the plain stream reads it.
    const std::string whole = stream->read();
    EXPECT_EQ(-1, firstMismatch(std::vector<char>(whole.begin(), whole.end()), 0, 2));
    EXPECT_EQ(static_cast<size_t>(size), whole.size());
    char first[4];
    // The sequential read still delivers four bytes after the whole file was read, so that call
    // must not leave it at the end.
    EXPECT_EQ(4, stream->read(first, 4));
    EXPECT_EQ(patternByte(3, 2), first[3]);
}

TEST_F(CloudStreamRegistryTest, TwoReadersShareOneTaskThatGoesWhenBothHaveClosed) {
    // One on-demand slot: the next file can only stream once it was freed.
    ConcurrentDownloadManager oneSlot(1, 1);
    CloudStreamRegistry registry;
    CloudFile file = putFile("shared", 8 * kChunk, 3);
    auto openOn = [&](CloudFile& f) {
        return Stream(registry.getfileStream(&mLink->client(), &mFolder, "0", &f, &mTargetFs, mSync.get(), &oneSlot,
                                             &mCounters));
    };
    Stream first = openOn(file);
    Stream second = openOn(file);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Same file and version, so the second open joins the running task; the counter counts tasks,
    // not readers.
    EXPECT_EQ(first->getHandle(), second->getHandle());
    EXPECT_EQ(2, first->getHandle()->readers);
    EXPECT_EQ(1, mCounters.getStreamingCounter());
    expectRead(*first, 10, 100, 100, 3);
    expectRead(*second, 5 * kChunk, 100, 100, 3);
    EXPECT_TRUE(hasCacheFile(mTarget / "Docs"));
    first->close();
    expectRead(*second, 7 * kChunk, 100, 100, 3);
    // The null buffer is fine because a closed stream returns before it writes anything.
    EXPECT_EQ(-1, first->read(nullptr, 0LL, 1)) << "a closed stream reads nothing";
    EXPECT_TRUE(hasCacheFile(mTarget / "Docs"));
    // Destroying the stream closes the last reader, and that removes the task, its cache file and
    // its place in the counter.
    second.reset();
    EXPECT_FALSE(hasCacheFile(mTarget / "Docs"));
    EXPECT_EQ(0, mCounters.getStreamingCounter());
    const JsonValue gets = fileGets("shared");
    for (const JsonValue& count : gets["chunks"].asArray())
        EXPECT_LE(count.asInt(), 1) << "the readers share every chunk";
    CloudFile other = putFile("other", kChunk, 4);
    // Opens only if the single slot was given back.
    Stream next = openOn(other);
    ASSERT_NE(nullptr, next);
    expectRead(*next, 0, 10, 10, 4);
}

TEST_F(CloudStreamRegistryTest, ANewerVersionGetsItsOwnTaskWhileReadersOfTheOlderGoOn) {
    // 300 chunks make three map parts, so parts are left to fetch after the newer version has
    // taken the name.
    CloudFile older = putFile("doc", 3 * kChunksPerMap * kChunk, 5, 1);
    Stream oldReader = open(older);
    ASSERT_NE(nullptr, oldReader);
    expectRead(*oldReader, 0, 100, 100, 5);
    // Same path and GUID with a higher gvsn. The other seed shows which version a read really got.
    CloudFile newer = putFile("doc", 3 * kChunksPerMap * kChunk, 6, 2);
    Stream newReader = open(newer);
    ASSERT_NE(nullptr, newReader);
    EXPECT_NE(oldReader->getHandle(), newReader->getHandle());
    EXPECT_EQ(2, mCounters.getStreamingCounter());
    // The older task fetches its further map parts and chunks by their names.
    expectRead(*oldReader, 2 * kChunksPerMap * kChunk + 7, 100, 100, 5);
    expectRead(*newReader, 2 * kChunksPerMap * kChunk + 7, 100, 100, 6);
    Stream anotherNew = open(newer);
    EXPECT_EQ(newReader->getHandle(), anotherNew->getHandle());
    oldReader.reset();
    EXPECT_EQ(1, mCounters.getStreamingCounter());
    expectRead(*anotherNew, 5, 100, 100, 6);
}

TEST_F(CloudStreamRegistryTest, AFailedChunkRequestFailsEveryBlockedReader) {
    // Without read-ahead the requests held back below are those of the blocked readers, not extra
    // ones.
    CloudStreamRegistry::setStreamReadAheadInKB(0);
    CloudFile file = putFile("fail", 50 * kChunk, 7);
    Stream a = open(file), b = open(file), c = open(file);
    ASSERT_TRUE(a && b && c);
    // Brings in the map and chunk 0 before the script is set, so the refusals hit the later chunk
    // requests.
    expectRead(*a, 0, 10, 10, 7);
    // The next two chunk requests are held together and both refused.
    mPortal.transferScript({{"msg_type", 40}, {"hold", 2}, {"error", 1000}, {"text", "storage failure"}});
    // Two readers want chunk 10 and one wants chunk 20, so three readers wait on two requests.
    // Each has to get -1, including the two that share a request.
    const std::vector<int> results =
        readTogether({{a.get(), 10 * kChunk}, {b.get(), 20 * kChunk}, {c.get(), 10 * kChunk}});
    EXPECT_EQ(std::vector<int>({-1, -1, -1}), results);
    char byte;
    EXPECT_EQ(-1, a->read(&byte, 0LL, 1)) << "even a chunk already there";
    // A failed task is never handed to a new reader.
    mPortal.command({{"cmd", "transfer_clear_scripts"}});
    Stream fresh = open(file);
    ASSERT_NE(nullptr, fresh);
    // The failed task still has open readers here, so a lookup could find it; the new reader must
    // get another one all the same.
    EXPECT_NE(a->getHandle(), fresh->getHandle());
    expectRead(*fresh, 10 * kChunk, 10, 10, 7);
}

TEST_F(CloudStreamRegistryTest, ARequestThatCannotBeSentFailsTheStreamInsteadOfLeavingItsReadersWaiting) {
    CloudStreamRegistry::setStreamReadAheadInKB(0);
    CloudFile file = putFile("unsent", 50 * kChunk, 8);
    Stream a = open(file), b = open(file);
    ASSERT_TRUE(a && b);
    expectRead(*a, 0, 10, 10, 8);
    // No connection under the client: sending throws.
    mLink->close();
    EXPECT_EQ(std::vector<int>({-1, -1}), readTogether({{a.get(), 30 * kChunk}, {b.get(), 40 * kChunk}}));
    char byte;
    // Chunk 0 was read before the link closed, yet the stream fails as a whole, as it does after a
    // refused request.
    EXPECT_EQ(-1, b->read(&byte, 0LL, 1));
}

TEST_F(CloudStreamRegistryTest, ClosingTheRegistryFailsEveryReaderAndFreesTheSlots) {
    CloudStreamRegistry::setStreamReadAheadInKB(0);
    CloudFile file = putFile("closing", 20 * kChunk, 9);
    Stream waiting = open(file), idle = open(file);
    ASSERT_TRUE(waiting && idle);
    expectRead(*idle, 0, 10, 10, 9);
    // The reader's chunk request is never answered: it waits until the close.
    mPortal.transferScript({{"msg_type", 40}, {"action", "silence"}});
    // Taken before the reader starts, so the wait below covers its request and no earlier event.
    const int mark = mPortal.mark();
    auto blocked = std::async(std::launch::async, [&] {
        char byte;
        return waiting->read(&byte, 15 * kChunk, 1);
    });
    // Makes sure the request has reached the portal before the registry closes; otherwise the
    // close could come before the reader had asked for anything.
    mPortal.waitFor({{"kind", "transfer_answer"}, {"action", "silence"}}, 1, 60, mark);
    mRegistry.close();
    // Returns only once the close has woken the reader. It has to come before waiting is reset,
    // because the thread still uses that stream.
    EXPECT_EQ(-1, blocked.get());
    char byte;
    EXPECT_EQ(-1, idle->read(&byte, 0LL, 1));
    EXPECT_EQ(1, mCounters.getStreamingCounter()) << "the streams stay until they close";
    // The streams outlive the registry's close and still release the task, so the counter and the
    // cache file go with the last of them.
    waiting.reset();
    idle.reset();
    EXPECT_EQ(0, mCounters.getStreamingCounter());
    EXPECT_FALSE(hasCacheFile(mTarget / "Docs"));
}

}  // namespace
