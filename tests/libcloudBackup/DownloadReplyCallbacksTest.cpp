// The stepwise download's reply readers and decorators on replies built
// byte by byte: map lists, map files in their three forms, storage URL chunk
// bodies, and the failure table of the error decorator.
#include "common/BufferInputStream.h"
#include "common/Exception.h"
#include "common/Semaphore.h"
#include "common/StringUtils.h"
#include "fileSync/Chunk.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/StreamBuilder.h"
#include "fileSync/TLVInputStream.h"
#include "libcloudBackup/syncTransfer/DownloadReplyCallbacks.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"
#include "tests/fileSync/TlvTestCodec.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <stdexcept>

namespace {

using filesynctest::tlv;
using filesynctest::u32;

// The folder, the map names and the chunk ids must all be keyed with these same 32 bytes, or the
// expected names and ids would not match.
const std::string kKey(32, '\x3c');

struct Chunks : DataChunkRequestor {
    int addDataChunk(const char* chunkId, int length, long long, bool, const std::string& url, bool skip) override {
        // A chunk id is 20 raw bytes with no terminator, so the length is given explicitly.
        ids.emplace_back(chunkId, 20);
        lengths.push_back(length);
        urls.push_back(url);
        skipped.push_back(skip);
        return length;
    }
    void doneAddingDataChunks() override { done = true; }
    void writeChunk(DownloadChunkData*, char*, MockFilesMode) override {}
    std::vector<std::string> ids;
    std::vector<int> lengths;
    std::vector<std::string> urls;
    std::vector<bool> skipped;
    bool done = false;
};

std::string idOf(int i) { return std::string(20, static_cast<char>('a' + i)); }

// A map file's name is the hex HMAC-SHA1 of its chunk ids joined in order. Lengths and URLs do not
// enter it, so the plain form and the form with URLs share one name.
std::string mapName(const std::vector<std::string>& ids) {
    HmacSha1 hmac;
    hmac.init(kKey.data(), 32);
    for (const std::string& id : ids) hmac.update(id.data(), id.size());
    unsigned char digest[20];
    hmac.final(digest);
    return StringUtils::buffer2StrHex(digest, 20);
}

// Three bytes, highest first: 300 becomes 0, 1, 44. The largest length that fits is 16777215.
std::string len3(int n) { return std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)}; }

// Reads reply (one TLV message) as ReadMapFile_CB does.
void readMap(const CloudFolder& folder, const std::string& name, const std::string& reply, bool nested,
             Chunks& chunks) {
    // The stream takes a pointer to writable bytes, so the reply is copied; the copy is declared
    // first and so outlives both streams that read from it.
    std::string bytes = reply;
    ExternBufferInputStream source(&bytes[0], static_cast<int>(bytes.size()));
    TLVInputStream message(1, &source, false);
    ReadMapFile_CB::readMapFileReply(&message, folder, name, &chunks, nested);
}

class DownloadReplyCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override { init(64); }
    void init(int blockKb) {
        // Ends the earlier setup first, so that a test can call init again with another block size
        // after SetUp did.
        mFolder.term();
        mFolder.init(9, false, false, kKey.data(), MockFilesOff, FolderChunking{false, blockKb, 640000}, 0, "owner");
    }
    CloudFolder mFolder;
};

TEST_F(DownloadReplyCallbacksTest, MapListEntriesKeepTheirOrderAndOnlyExactTrueIsAMapFile) {
    // The entries are not wrapped one by one: name (229), flag (230) and length (231) follow each
    // other flat inside 228, and only their order ties them together.
    const std::string list = tlv(228, tlv(229, "m1") + tlv(230, "true") + tlv(231, "300") + tlv(229, "c2") +
                                          tlv(230, "True") + tlv(231, "12") + tlv(229, "c3") + tlv(230, "false") +
                                          tlv(231, "x"));
    std::string reply = tlv(135, list);
    ExternBufferInputStream source(&reply[0], static_cast<int>(reply.size()));
    TLVInputStream message(1, &source, false);
    const auto maps = readRemoteMapList(message, "f");
    ASSERT_EQ(3u, maps->size());
    EXPECT_EQ("m1", (*maps)[0]->name);
    EXPECT_TRUE((*maps)[0]->isMap);
    EXPECT_EQ(300, (*maps)[0]->size);
    EXPECT_FALSE((*maps)[1]->isMap);
    EXPECT_EQ(0, (*maps)[2]->size) << "a non-numeric length reads as 0";
    EXPECT_EQ(DataNotRequested, (*maps)[0]->status.getDataAvailability());

    // A list that is present but empty is a valid answer with no maps, unlike the reply below,
    // which has no 228 at all.
    std::string empty = tlv(135, tlv(228, ""));
    ExternBufferInputStream emptySource(&empty[0], static_cast<int>(empty.size()));
    TLVInputStream emptyMessage(1, &emptySource, false);
    EXPECT_TRUE(readRemoteMapList(emptyMessage, "f")->empty());

    std::string none = tlv(135, tlv(227, "x"));
    ExternBufferInputStream noneSource(&none[0], static_cast<int>(none.size()));
    TLVInputStream noneMessage(1, &noneSource, false);
    try {
        // The second argument serves the failure text: it is the name the message is expected to
        // quote.
        readRemoteMapList(noneMessage, "dev-7");
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ("File dev-7 can't be downloaded from portal. Try to upgrade portal version.", e.getMessage());
    }
}

TEST_F(DownloadReplyCallbacksTest, MapFilesInEveryFormAreCheckedAgainstTheirName) {
    const std::vector<std::string> ids = {idOf(0), idOf(1), idOf(2)};
    const std::string name = mapName(ids);
    std::string plain, withUrls;
    for (int i = 0; i < 3; ++i) {
        // A plain record is 23 bytes, the id and a three-byte length. The form with URLs puts the
        // URL between the id and a length written by u32.
        plain += ids[i] + len3(100 + i);
        withUrls += ids[i] + tlv(237, "https://s/" + std::to_string(i)) + u32(static_cast<unsigned>(100 + i));
    }
    struct Case {
        const char* name;
        std::string reply;
        bool nested;
        bool urls;
    } cases[] = {
        {"plain records", tlv(40, plain), false, false},
        {"nested 239", tlv(45, tlv(239, plain)), true, false},
        {"nested 238 with URLs", tlv(45, tlv(238, withUrls)), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks chunks;
        readMap(mFolder, name, c.reply, c.nested, chunks);
        EXPECT_EQ(ids, chunks.ids);
        EXPECT_EQ((std::vector<int>{100, 101, 102}), chunks.lengths);
        EXPECT_EQ(c.urls ? "https://s/1" : "", chunks.urls[1]);
        EXPECT_TRUE(chunks.done);

        Chunks tampered;
        std::string other = name;
        // Changing one hex digit to another keeps the name well formed, so the failure can only
        // come from the comparison with the computed digest.
        other[0] = other[0] == '0' ? '1' : '0';
        try {
            readMap(mFolder, other, c.reply, c.nested, tampered);
            ADD_FAILURE() << "no failure";
        } catch (const Exception& e) {
            EXPECT_EQ("Map file data is incorrect", e.getMessage());
        }
        // Chunks are passed on while the records are read and the name is checked at the end. A
        // requestor must therefore not treat its chunks as complete before doneAddingDataChunks,
        // which a mismatch never reaches.
        EXPECT_EQ(3u, tampered.ids.size()) << "the chunks added stay";
        EXPECT_FALSE(tampered.done);
    }
    const struct {
        std::string reply;
        std::string message;
    } bad[] = {
        {tlv(45, tlv(240, plain)), "Failed to read message version vector stream"},
        {tlv(45, ""), "Failed to read exceptions version vector stream"},
        {tlv(40, plain.substr(0, 30)), "Map file data is incorrect"},
    };
    for (const auto& b : bad) {
        Chunks chunks;
        try {
            // The outer tag is the first byte of the message, so it tells which form to ask for.
            // 45 is below 128, so the comparison holds even where char is signed.
            readMap(mFolder, name, b.reply, b.reply[0] == 45, chunks);
            ADD_FAILURE() << "no failure";
        } catch (const Exception& e) {
            EXPECT_EQ(b.message, e.getMessage());
        }
    }
}

TEST_F(DownloadReplyCallbacksTest, AZeroLengthStandsForTheFoldersMaximumChunk) {
    const std::vector<std::string> ids = {idOf(4)};
    // With 4096 the maximum is 4096 * 4096 = 16777216, one more than three bytes can hold, so its
    // low three bytes are all zero. With 64 it is 262144, which would fit; a zero is still read as
    // the maximum, but leaves a trace.
    for (const int blockKb : {4096, 64}) {
        SCOPED_TRACE(blockKb);
        init(blockKb);
        Chunks chunks;
        // A new capture for each size, so that the trace of one case cannot satisfy the other.
        TraceCapture trace;
        readMap(mFolder, mapName(ids), tlv(40, ids[0] + len3(0)), false, chunks);
        ASSERT_EQ(1u, chunks.lengths.size());
        EXPECT_EQ(blockKb * 4096, chunks.lengths[0]);
        EXPECT_EQ(blockKb != 4096, trace.captured().find("chunkLength is 0 when maxBlockSize is") != std::string::npos);
    }
}

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

TEST_F(DownloadReplyCallbacksTest, AStorageBodyMustDecodeToExactlyTheChunk) {
    SSLFactory factory;
    StreamBuilder builder(&factory);
    const std::string data(1000, 'd');
    // The chunk computes its id from the data and the key, and the record below carries that id
    // and the length 1000: these are what a decoded body is measured against.
    const Chunk chunk(data.data(), static_cast<int>(data.size()), kKey.data(), 32);
    const DownloadChunkData record(chunk.getChunkId(), 1000, 0, false, false);
    const struct {
        const char* name;
        std::string body;
        bool ok;
    } cases[] = {
        {"format byte and the chunk", "\x01" + data, true},
        {"one byte short", "\x01" + data.substr(1), false},
        {"one byte more", "\x01" + data + "x", false},
        {"empty", "", false},
        {"altered", "\x01" + data.substr(1) + "e", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        try {
            const auto decoded = GetChunkCallbackDirectAccess::decodeBody(body, &builder, mFolder, record);
            // Reaching this line means nothing was thrown, so a bad body that decodes fails here,
            // just as a good body that throws fails in the handler below.
            EXPECT_TRUE(c.ok);
            EXPECT_EQ(data, std::string(decoded.get(), 1000));
        } catch (const Exception& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ("Received an invalid chunk", e.getMessage());
        }
    }
}

// Throws what it is given from execute.
class Thrower : public SyncReplyCallback_IF {
public:
    explicit Thrower(std::function<void()> raise) : mRaise(std::move(raise)) {}
    int execute() override {
        // A function that returns normally makes execute succeed with 0, which the tests use for a
        // callback without failure.
        mRaise();
        return 0;
    }
    void setReciever(KolpReceiver*) override {}

private:
    std::function<void()> mRaise;
};

struct Handler : SyncErrorHandler_IF {
    bool setException(DownloadTaskException* failure, bool retryIt) override {
        kind = failure->getKind();
        code = failure->getCode();
        message = failure->getMessage();
        detail = failure->getDetail();
        retry = retryIt;
        // Returning true means the handler has taken ownership of the failure, so it is kept only
        // then. The fields were copied above because the pointer is not held after a refusal.
        if (take) kept.reset(failure);
        return take;
    }
    // No expected kind is 0, so a 0 left here shows that setException was not called. The code
    // starts at -1 because 0 is a value the cases expect.
    int kind = 0;
    int code = -1;
    std::string message;
    std::string detail;
    bool retry = false;
    bool take = true;
    std::unique_ptr<DownloadTaskException> kept;
};

TEST(PendingFileErrorDecoratorTest, EveryFailureBecomesADownloadFailureOfItsKind) {
    // Kinds run from 1 to 6, and only an IOException or message code 1001 asks for a retry. The
    // code is passed on for MsgException alone: the permanent failure's 1004 arrives as 0.
    // Interruption counts as a cancel, both lock errors share kind 5, and the text of an unrelated
    // exception is dropped.
    const struct {
        const char* name;
        std::function<void()> raise;
        int kind;
        bool retry;
        int code;
        const char* message;
        const char* detail;
    } cases[] = {
        {"io", [] { throw IOException("io", "d"); }, 1, true, 0, "io", "d"},
        {"msg 1001", [] { throw MsgException(1001, "again"); }, 2, true, 1001, "again", ""},
        {"msg 1000", [] { throw MsgException(1000, "no"); }, 2, false, 1000, "no", ""},
        {"cancel", [] { throw CancelRequetException("stop"); }, 3, false, 0, "stop", ""},
        {"agent", [] { throw Exception("bad", "why"); }, 4, false, 0, "bad", "why"},
        {"time-out", [] { throw TimeoutIOException("slow"); }, 4, false, 0, "slow", ""},
        {"permanent", [] { throw PermanentBackupFailureEx(1004, "gone", "folder"); }, 4, false, 0, "gone", "folder"},
        {"interrupted", [] { throw boost::thread_interrupted(); }, 3, false, 0, "", ""},
        {"lock", [] { throw boost::lock_error(); }, 5, false, 0, "", ""},
        {"std lock", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); }, 5,
         false, 0, "", ""},
        {"other", [] { throw std::runtime_error("x"); }, 6, false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whether the handler takes the failure or refuses it must not change what it is told.
        for (const bool take : {true, false}) {
            Handler handler;
            // The handler is declared before the decorator, so it is still alive when the
            // decorator is destroyed.
            handler.take = take;
            PendingFileError_Decorator decorator(new Thrower(c.raise), &handler);
            // The exception does not leave execute and the result is 0 as on success, so a caller
            // learns of the failure through the handler only.
            EXPECT_EQ(0, decorator.execute());
            EXPECT_EQ(c.kind, handler.kind);
            EXPECT_EQ(c.retry, handler.retry);
            EXPECT_EQ(c.code, handler.code);
            EXPECT_EQ(c.message, handler.message);
            EXPECT_EQ(c.detail, handler.detail);
            EXPECT_EQ(take, handler.kept != nullptr);
        }
    }
    Handler quiet;
    PendingFileError_Decorator fine(new Thrower([] {}), &quiet);
    EXPECT_EQ(0, fine.execute());
    EXPECT_EQ(0, quiet.kind) << "no failure, no call";
}

TEST(ThrottleCBDecoratorTest, HoldsOneUnitUntilDeleted) {
    Semaphore limit(1);
    // The single unit is taken in the constructor, without execute being called.
    auto first = std::make_unique<ThrottleCBDecorator>(new Thrower([] {}), &limit);
    std::atomic<bool> second{false};
    agenttest::BlockedThread blocked;
    std::thread waiter([&] {
        // Marked before the constructor that is expected to block, since the thread can do nothing
        // more once it sleeps there.
        blocked.mark();
        ThrottleCBDecorator next(new Thrower([] {}), &limit);
        second = true;
    });
    // The second condition ends the wait at once if the constructor did not block, and the next
    // line then reports it.
    ASSERT_TRUE(agenttest::eventually([&] { return blocked.sleeping() || second; }));
    EXPECT_FALSE(second.load());
    // Must come before the join: the waiter cannot finish until this unit is given back.
    first.reset();
    waiter.join();
    EXPECT_TRUE(second.load());
}

}  // namespace
