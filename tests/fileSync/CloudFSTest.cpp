/*
 * Checks the messages a CloudFS client writes and how it reads the answers, with a
 * LoopbackTransfer standing in for the portal inside the process. A call that blocks for its reply
 * runs on a second thread, while the test thread takes the request, compares its bytes, replies
 * under the same sequence number and then collects the result. Calls that only send are made
 * straight from the test thread. Expected messages are built from nested tlv records and
 * fixed-width integers, so field order counts as much as field values. The request has to be taken
 * before the reply is given, because the reply needs its sequence number.
 */
#include "common/Exception.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/ExceptionsRangeMap.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/MissingChunksReplyBlockList.h"
#include "fileSync/MissingChunksReplyDirect.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/SyncKnowledge_IF.h"
#include "fileSync/TLVInputStream.h"
#include "tests/fileSync/LoopbackTransfer.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/fileSync/TlvTestCodec.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

using namespace filesynctest;

namespace {

// The id is wider than 32 bits on purpose. Most messages carry just the low four bytes,
// 0x00000102, which is what kFolderIdBytes holds, while getPortalKnowledge sends the whole id as
// decimal text.
constexpr long long kFolderId = 0x7700000102LL;
const std::string kFolderIdBytes = u32(0x00000102);

// Hands out a new handler for each call, so no cipher state is shared between two block puts.
struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

// Returns the raw digest, 16 bytes, and not hex text. The length comes from EVP_Digest because the
// buffer is sized for the largest digest OpenSSL knows.
std::string md5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// Builds a 20-byte id: 19 equal letters and then n itself as a byte, so n = 3 gives nineteen 'd'
// and 0x03. For n = 0 the last byte is NUL, so an id has to be handled by length and not as a C
// string.
std::string chunkId(int n) { return std::string(19, static_cast<char>('a' + n)) + static_cast<char>(n); }

// Runs a blocking client call on its own thread, so that the test thread is free to answer it. The
// launch policy is needed: with a deferred launch no request would go out until get(), and the
// test would wait for it in vain. The future's destructor also waits for the call, so a call that
// is never answered holds up the end of the test.
template <typename F>
auto inBackground(F f) {
    return std::async(std::launch::async, f);
}

// Collects the result of a background call and rethrows what the call threw. A wait of over 20
// seconds is recorded as a failure, but get() then goes on waiting. It empties the future, so use
// it once per future.
template <typename T>
T ready(std::future<T>& future) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
}

// Gives each test a connected client and an unencrypted folder. The member order matters: mClient
// is built from mPeer and mFactory, so both must be declared before it, and they are destroyed
// after it.
class CloudFSTest : public ::testing::Test {
protected:
    CloudFSTest() : mClient(mPeer.dispatcher(), CloudFS::kDefaultMaxBufferedRequests, nullptr, &mFactory, 10) {
        // No key is passed here and the third argument is false, so blocks of this folder go out
        // in the clear. The encrypted folders further down pass true and a 32-byte key.
        mFolder.init(kFolderId, false, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    }

    // Takes the next request the client sent. A sequence number of -1 means none came; that is
    // recorded as a failure, but the caller carries on with the empty request.
    LoopbackTransfer::Request take() {
        LoopbackTransfer::Request request = mPeer.nextRequest();
        EXPECT_NE(request.seq, -1) << "no request came";
        return request;
    }

    LoopbackTransfer mPeer;
    SSLFactory mFactory;
    CloudFS mClient;
    CloudFolder mFolder;
};

}  // namespace

// The cases sit on both sides of each switch: GUIDs are on at 3.1.0 but not at 3.0.99, the v4
// messages are on at 4.0.22, and the second missing-chunks form starts exactly between 4.0.22 and
// 4.0.23.
TEST(CloudFSVersionTest, PortalVersionsSwitchTheMessageVariants) {
    struct Case {
        const char* version;
        bool guids;
        bool v4;
        bool missingChunksV2;
    };
    const Case cases[] = {
        {"3.0.99", false, false, false}, {"3.1.0", true, false, false}, {"4.0.22", true, true, false},
        {"4.0.23", true, true, true},    {"4.1.0", true, true, true},   {"5.0.0", true, true, true},
    };
    SSLFactory factory;
    for (const Case& c : cases) {
        // A new client for each version keeps a flag set by one case from leaking into the next.
        CloudFS client(nullptr, 100, nullptr, &factory, 10);
        client.setPortalVersion(c.version);
        EXPECT_EQ(client.portalHasGuids(), c.guids) << c.version;
        EXPECT_EQ(client.portalV4(), c.v4) << c.version;
        EXPECT_EQ(client.portalMissingChunksV2(), c.missingChunksV2) << c.version;
    }
    CloudFS client(nullptr, 100, nullptr, &factory, 10);
    client.setPortalVersion("4.0.23");
    // Neither string has three numbers. Both turn the GUID and v4 flags off, yet
    // portalMissingChunksV2 stays as 4.0.23 left it, and the string is still stored as the current
    // version.
    for (const char* cleared : {"", "4.0"}) {
        client.setPortalVersion(cleared);
        EXPECT_FALSE(client.portalHasGuids()) << cleared;
        EXPECT_FALSE(client.portalV4()) << cleared;
        EXPECT_TRUE(client.portalMissingChunksV2()) << cleared;
        EXPECT_EQ(client.getPortalVersion(), cleared);
    }
}

TEST(CloudFSUnboundTest, WithoutDispatcherNothingIsSent) {
    SSLFactory factory;
    CloudFS client(nullptr, 100, nullptr, &factory, 10);
    CloudFolder folder;
    folder.init(1, false, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "");
    // Turns a call into the message it threw. A call that returns normally yields a text of its
    // own, so the comparison fails and shows that nothing was thrown.
    const auto failure = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return std::string("no exception");
    };
    EXPECT_FALSE(client.isSyncDispatcher());
    EXPECT_EQ(failure([&] { client.GetCurrentSnapshot(&folder); }), "Failed to create request stream - syncDispatcher NULL");
    EXPECT_EQ(failure([&] { client.getRequestNextSeq(); }), "Failed to create request stream - syncDispatcher NULL");
    // The delete runs only if the call returns a stream after all, and then keeps the failing test
    // from leaking it.
    EXPECT_EQ(failure([&] { delete client.createSyncReply(3); }), "Failed to create reply stream - syncDispatcher NULL");
    EXPECT_EQ(failure([&] { delete client.createSyncReplyMulti(1); }), "Failed to create reply stream - syncDispatcher NULL");
    EXPECT_EQ(failure([&] { delete client.createSyncResponse(3); }), "Failed to create response stream - syncDispatcher NULL");
}

// Walks one client through bound, unbound and bound again. The snapshot call after rebinding shows
// that the same object can send and receive once more, not just that its flag changed.
TEST_F(CloudFSTest, BindingFollowsTheConnection) {
    EXPECT_TRUE(mClient.isSyncDispatcher());
    EXPECT_GT(mClient.getRequestNextSeq(), 0);
    mClient.unsetSyncDispatcher();
    EXPECT_FALSE(mClient.isSyncDispatcher());
    EXPECT_THROW(mClient.GetCurrentSnapshot(&mFolder), Exception);
    mClient.setSyncDispatcher(mPeer.dispatcher());
    auto snapshot = inBackground([&] { return mClient.GetCurrentSnapshot(&mFolder); });
    const auto request = take();
    EXPECT_EQ(request.message, tlv(110, kFolderIdBytes));
    // The reply must carry the sequence number of the request, since that is how it finds the
    // waiting call. The text inside tag 202 is returned as it stands, here "42".
    mPeer.reply(request.seq, tlv(110, tlv(202, "42")));
    EXPECT_EQ(ready(snapshot), "42");
    // An answered request has to leave the pending table; an entry left behind would count against
    // later requests.
    EXPECT_EQ(mPeer.pendingRequests(), 0u);
}

// Checks the chunk list for zero, one and three chunks. An empty list is still sent as an empty
// 204 tag followed by the digest of no data.
TEST_F(CloudFSTest, ChunkListIsTheMapRecordsAndTheirDigest) {
    for (int count : {0, 1, 3}) {
        ChunkList chunks;
        std::string records;
        for (int i = 0; i < count; ++i) {
            // All three bytes of the length differ, so a swapped or dropped byte shows up. Chunk 0
            // is written as 01 02 03 and chunk 2 as 01 02 05.
            const int length = 0x010203 + i;
            chunks.addChunk(ChunkData(chunkId(i).data(), length, 0));
            records += chunkId(i) + beBytes(static_cast<unsigned>(length), 3);
        }
        // The caller picks the sequence number first and the request call returns it unchanged, so
        // the number is known before anything is sent.
        const int seq = mClient.getRequestNextSeq();
        EXPECT_EQ(mClient.GetMissingChunksRequest(seq, &mFolder, 7, 2, "00ab", &chunks), seq);
        const auto request = take();
        EXPECT_EQ(request.seq, seq);
        TlvCursor body(request.message);
        EXPECT_EQ(body.type(), 60);
        EXPECT_EQ(body.u32(), 0x102u);
        EXPECT_EQ(body.u16(), 7u);
        EXPECT_EQ(body.u16(), 2u);
        EXPECT_EQ(body.tag(), std::make_pair(201, std::string("00ab")));
        const auto tag = body.tag();
        EXPECT_EQ(tag.first, 204);
        // A record is a 20-byte id plus a 3-byte length, 23 bytes, so three chunks make 69.
        EXPECT_EQ(tag.second.size(), 23u * static_cast<unsigned>(count));
        EXPECT_EQ(hex(tag.second), hex(records));
        // The digest covers the contents of the tag without its header, and follows the tag as 16
        // bare bytes.
        EXPECT_EQ(hex(body.raw(16)), hex(md5(records)));
        EXPECT_TRUE(body.atEnd());
    }
}

// Sends the same three transaction messages under four portal versions. At 3.1.0 just the GUID
// tags are added, at 4.0.22 the commit type moves from 70 to 250, and at 4.0.23 the missing-chunks
// type moves from 60 to 65.
TEST_F(CloudFSTest, VersionVariantsOfTransactionMessages) {
    struct Case {
        const char* version;
        int missingChunks;
        int commit;
        bool guidTags;
    };
    const Case cases[] = {
        {"3.0.99", 60, 70, false}, {"3.1.0", 60, 70, true}, {"4.0.22", 60, 250, true}, {"4.0.23", 65, 250, true}};
    ChunkList chunks;
    chunks.addChunk(ChunkData(chunkId(1).data(), 100, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        mClient.setPortalVersion(c.version);
        // This call returns once the request is written, so it needs no second thread. Its reply
        // is never given, and the later steps work with that request still open.
        mClient.GetMissingChunksRequest2(mClient.getRequestNextSeq(), &mFolder, 0, "m", &chunks,
                                         {"Docs", "a.txt", "Size=1\n", FileGuidGvsn({"devG", 11}, {"devV", 12})});
        TlvCursor missing(take().message);
        EXPECT_EQ(missing.type(), c.missingChunks);
        // Type 65 puts a description of the file in front of the older body. The folder id
        // therefore appears twice, once ahead of the GUID tags and again where the common part
        // below begins.
        if (c.missingChunks == 65) {
            EXPECT_EQ(missing.u32(), 0x102u);
            for (auto expected : {std::make_pair(225, std::string("devG")), std::make_pair(218, std::string("11")),
                                  std::make_pair(226, std::string("devV")), std::make_pair(219, std::string("12")),
                                  std::make_pair(201, std::string("Docs")), std::make_pair(200, std::string("a.txt")),
                                  std::make_pair(212, std::string("Size=1\n"))})
                EXPECT_EQ(missing.tag(), expected);
        }
        EXPECT_EQ(missing.u32(), 0x102u);
        EXPECT_EQ(missing.u16(), 0u);

        auto tx = inBackground([&] {
            return mClient.StartTransaction(&mFolder,
                                            {"Docs", "a.txt", "Size=1\n", FileGuidGvsn({"devG", 11}, {"devV", 12})});
        });
        const auto start = take();
        TlvCursor body(start.message);
        EXPECT_EQ(body.type(), 50);
        EXPECT_EQ(body.u32(), 0x102u);
        if (c.guidTags) {
            EXPECT_EQ(body.tag(), std::make_pair(225, std::string("devG")));
            EXPECT_EQ(body.tag(), std::make_pair(218, std::string("11")));
            EXPECT_EQ(body.tag(), std::make_pair(226, std::string("devV")));
            EXPECT_EQ(body.tag(), std::make_pair(219, std::string("12")));
        }
        EXPECT_EQ(body.tag(), std::make_pair(201, std::string("Docs")));
        EXPECT_EQ(body.tag(), std::make_pair(200, std::string("a.txt")));
        // Here the attributes are the bare remainder of the message, with no tag around them,
        // while type 65 above wraps the same text in tag 212. They must come last, as nothing
        // marks their length.
        EXPECT_EQ(body.rest(), "Size=1\n");
        // A transaction id near the top of the 16-bit range shows that it is read as unsigned; a
        // signed read would give -2.
        mPeer.reply(start.seq, tlv(50, u16(0xFFFE)));
        EXPECT_EQ(ready(tx), 0xFFFE);

        // The commit has no result of its own, so the lambda returns true to give the assertion a
        // value once the call has come back without throwing.
        auto commit = inBackground([&] {
            mClient.CommitTransaction(&mFolder, 5, 1);
            return true;
        });
        const auto request = take();
        // The body is the same for both commit types: folder id, transaction id 5 and the value 1.
        // Only the type depends on the version.
        EXPECT_EQ(request.message, tlv(c.commit, kFolderIdBytes + u16(5) + u16(1)));
        mPeer.reply(request.seq, tlv(c.commit, ""));
        EXPECT_TRUE(ready(commit));
    }
}

// Compares the payload of a block put with and without encryption. In both, the payload opens with
// the byte 0x01, and the digest covers the payload exactly as it is sent.
TEST_F(CloudFSTest, BlockPutPayloads) {
    char data[] = "0123456789";
    // The length 10 leaves out the terminating NUL of the array.
    mClient.BlockPut(mClient.getRequestNextSeq(), &mFolder, 9, chunkId(3), data, 10, nullptr);
    TlvCursor plain(take().message);
    EXPECT_EQ(plain.type(), 30);
    EXPECT_EQ(plain.u32(), 0x102u);
    EXPECT_EQ(plain.u16(), 9u);
    EXPECT_EQ(plain.raw(20), chunkId(3));
    const auto payload = plain.tag();
    EXPECT_EQ(payload.first, 204);
    EXPECT_EQ(payload.second, std::string("\x01", 1) + "0123456789");
    EXPECT_EQ(hex(plain.raw(16)), hex(md5(payload.second)));
    EXPECT_TRUE(plain.atEnd());

    const std::string key = randomBytes(32, 5);
    CloudFolder encrypted;
    encrypted.init(kFolderId, false, true, key.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    std::string iv = randomBytes(16, 6);
    mClient.BlockPut(mClient.getRequestNextSeq(), &encrypted, 9, chunkId(3), data, 10, &iv[0]);
    TlvCursor cipher(take().message);
    // Skips the folder id, the transaction id and the chunk id, which the unencrypted half has
    // already checked.
    cipher.raw(4 + 2 + 20);
    const auto sealed = cipher.tag().second;
    // One leading byte, 16 bytes of IV and one AES block: the 10 data bytes are padded up to 16.
    ASSERT_EQ(sealed.size(), 1u + 16u + 16u);
    // The leading byte and the IV stay unencrypted, since a reader needs the IV before it can
    // decrypt the rest.
    EXPECT_EQ(sealed.substr(0, 17), std::string("\x01", 1) + iv);
    EXPECT_EQ(hex(cipher.raw(16)), hex(md5(sealed)));
    // Decrypts with OpenSSL directly and not through the handler, so an error that the handler
    // makes in both directions could not hide.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char clear[64];
    int n = 0;
    int tail = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    // Ciphertext starts at offset 17. With padding on, OpenSSL holds back the last block, so this
    // step writes nothing and the final step delivers the 10 bytes; that is why n and tail are
    // added below.
    EVP_DecryptUpdate(ctx, clear, &n, reinterpret_cast<const unsigned char*>(sealed.data() + 17), 16);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, clear + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(clear), static_cast<size_t>(n + tail)), "0123456789");
}

// A block put that fails on a refusal keeps the refusal's code: the code
// decides whether the file or the whole run fails.
TEST(CloudFSBlockPutTest, ARefusalKeepsItsCode) {
    // Throws while the cipher is being set up, before a payload can exist, and so puts a coded
    // exception in the middle of BlockPut.
    struct RefusingHandler : EncryptHandler {
        void initialize(const char*, const AesKey*, const char*) override { throw MsgException(1007, "no room"); }
        void encrypt(int, const char*, char*, int) override {}
    };
    struct RefusingFactory : EncryptHandlerFactory {
        std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<RefusingHandler>(); }
    };
    LoopbackTransfer peer;
    RefusingFactory factory;
    CloudFS client(peer.dispatcher(), CloudFS::kDefaultMaxBufferedRequests, nullptr, &factory, 10);
    const std::string key = randomBytes(32, 5);
    CloudFolder encrypted;
    encrypted.init(kFolderId, false, true, key.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "owner");
    char data[] = "0123456789";
    std::string iv = randomBytes(16, 6);
    try {
        // The folder has to be an encrypted one; the throwing handler matters only when the block
        // is to be encrypted.
        client.BlockPut(client.getRequestNextSeq(), &encrypted, 9, chunkId(3), data, 10, &iv[0]);
        ADD_FAILURE() << "the refusal was lost";
    } catch (const MsgException& e) {
        EXPECT_EQ(e.getCode(), 1007);
        EXPECT_EQ(e.getMessage(), "no room");
    } catch (const Exception& e) {
        // Getting here means the coded exception was wrapped in or replaced by a plain one, and a
        // caller could no longer ask for the code.
        ADD_FAILURE() << "the refusal lost its code: " << e.getFullText();
    }
}

TEST_F(CloudFSTest, BlockCommitAndBlockGetBodies) {
    mClient.BlockCommitDirectStorageAccess(mClient.getRequestNextSeq(), &mFolder, 4, chunkId(2), 4096);
    // The size field is one more than the length passed in, 4097 for 4096, and it stands before
    // the chunk id.
    EXPECT_EQ(hex(take().message), hex(tlv(35, kFolderIdBytes + u16(4) + u32(4097) + chunkId(2))));

    mClient.BlockGetAsync(&mFolder, "00ff.map", BLOCK_TYPE_MAP_FILE, nullptr, true);
    const auto direct = take().message;
    // A map file is marked by 1 and named by text of any length. The last argument, true, selects
    // type 45 and adds a four-byte 1 at the end.
    EXPECT_EQ(hex(direct), hex(tlv(45, kFolderIdBytes + u16(1) + "00ff.map" + u32(1))));
    EXPECT_EQ(hex(TlvCursor(direct).data().substr(TlvCursor(direct).data().size() - 4)), "00000001");

    mClient.BlockGetAsync(&mFolder, chunkId(1), BLOCK_TYPE_CHUNK, nullptr, false);
    // A chunk is marked by 0 and, with the last argument false, uses type 40 and ends right after
    // its 20-byte id.
    EXPECT_EQ(hex(take().message), hex(tlv(40, kFolderIdBytes + u16(0) + chunkId(1))));
}

// Slashes at both ends of a path are removed and inner ones kept: "/a/b/" is sent as "a/b", and
// "/" becomes the empty path.
TEST_F(CloudFSTest, ListRequestsStripTheirPaths) {
    struct Case {
        const char* path;
        const char* sent;
    };
    for (const Case& c : {Case{"/", ""}, Case{"/a/b/", "a/b"}, Case{"a", "a"}, Case{"", ""}}) {
        auto list = inBackground([&] { return std::unique_ptr<CloudFS::FilesIterator>(mClient.GZipList(&mFolder, c.path, "17", true)); });
        const auto request = take();
        EXPECT_EQ(hex(request.message), hex(tlv(180, kFolderIdBytes + tlv(201, c.sent) + tlv(202, "17") + u16(1)))) << c.path;
        // An empty reply is valid and yields an iterator with no files, not an exception.
        mPeer.reply(request.seq, tlv(180, ""));
        EXPECT_FALSE(ready(list)->nextImpl());
    }
    auto full = inBackground([&] {
        return std::unique_ptr<CloudFS::FilesIterator>(mClient.GZipFullList(&mFolder, {"/Docs/", "Pics"}, {"/Docs/a.txt"}, "18", false));
    });
    const auto request = take();
    // Folders are grouped under 215 as path tags and files under 216 as name tags. A file goes out
    // with its full path in one name tag, not split into path and name.
    EXPECT_EQ(hex(request.message), hex(tlv(170, kFolderIdBytes + tlv(215, tlv(201, "Docs") + tlv(201, "Pics")) +
                                                     tlv(216, tlv(200, "Docs/a.txt")) + tlv(202, "18") + u16(0))));
    mPeer.reply(request.seq, tlv(170, ""));
    EXPECT_FALSE(ready(full)->nextImpl());
}

// Feeds each form of the missing-chunks answer to the client and checks which reply object comes
// back. A block list and a list of URLs are separate classes, told apart here by dynamic_cast.
TEST_F(CloudFSTest, MissingChunksReplyForms) {
    struct Case {
        const char* name;
        CloudStorageDirectMode mode;
        std::string body;
        std::vector<int> indices;
        std::map<int, std::string> urls;
    };
    // A range is a first index and a count: 5 with 3 gives 5, 6, 7, while 9 with 0 gives nothing.
    // The order received is kept, so 1 comes last. Tag 239 yields a block list even in direct
    // mode. In tag 238 each index is followed by its URL, and for the repeated index 4 the first
    // URL stays.
    const Case cases[] = {
        {"ranges", CLOUD_STORAGE_BLOCK_LIST, u32(5) + u16(3) + u32(9) + u16(0) + u32(1) + u16(1), {5, 6, 7, 1}, {}},
        {"none", CLOUD_STORAGE_BLOCK_LIST, "", {}, {}},
        {"nested239", CLOUD_STORAGE_DIRECT_ON, tlv(239, u32(2) + u16(2)), {2, 3}, {}},
        {"nested238", CLOUD_STORAGE_DIRECT_ON, tlv(238, u32(4) + tlv(237, "https://s/4") + u32(1) + tlv(237, "https://s/1") + u32(4) + tlv(237, "later")),
         {}, {{1, "https://s/1"}, {4, "https://s/4"}}},
    };
    ChunkList chunks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int seq = mClient.GetMissingChunksRequest(mClient.getRequestNextSeq(), &mFolder, 1, 0, "m", &chunks);
        take();
        // The reply is queued before anyone reads it, so the read below finds it waiting and can
        // run on the test thread. It opens with the transaction id, 33.
        mPeer.reply(seq, tlv(60, u16(33) + c.body));
        std::unique_ptr<KolpReceiver> receiver(mClient.createSyncReplyMulti(1));
        int txId = 0;
        std::unique_ptr<MissingChunksReplyBase> reply(mClient.GetMissingChunksReply(receiver.get(), txId, true, c.mode));
        EXPECT_EQ(txId, 33);
        if (auto* list = dynamic_cast<MissingChunksReplyBlockList*>(reply.get())) {
            EXPECT_EQ(list->getIndices(), c.indices);
        } else {
            auto* direct = dynamic_cast<MissingChunksReplyDirect*>(reply.get());
            ASSERT_NE(direct, nullptr);
            EXPECT_EQ(direct->getUrls(), c.urls);
        }
    }
    // Now the body starts with a URL tag that has no enclosing 238 and no index before it. The
    // flag is false as well, and no transaction id is sent.
    const int seq = mClient.GetMissingChunksRequest(mClient.getRequestNextSeq(), &mFolder, 1, 0, "m", &chunks);
    take();
    mPeer.reply(seq, tlv(60, tlv(237, "x")));
    std::unique_ptr<KolpReceiver> receiver(mClient.createSyncReplyMulti(1));
    int txId = 0;
    try {
        delete mClient.GetMissingChunksReply(receiver.get(), txId, false, CLOUD_STORAGE_DIRECT_ON);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "Received unexpected msg type in GetMissingChunksReply");
    }
}

TEST_F(CloudFSTest, SnapshotListAndEndSnapshotReplies) {
    auto list = inBackground([&] {
        std::map<long long, std::string> snapshots;
        mClient.GetListSnapshots(&mFolder, snapshots);
        return snapshots;
    });
    auto request = take();
    EXPECT_EQ(request.message, tlv(150, kFolderIdBytes));
    // Tag 202 starts an entry and a following 213 fills in its text. The unrelated 209 is passed
    // over, 18 has no text and stays empty, and the second 17 does not wipe out the "ok" of the
    // first.
    mPeer.reply(request.seq, tlv(150, tlv(202, "17") + tlv(213, "ok") + tlv(209, "skipped") + tlv(202, "18") + tlv(202, "17")));
    EXPECT_EQ(ready(list), (std::map<long long, std::string>{{17, "ok"}, {18, ""}}));

    // The reply is the same both times. Its XML is turned into a DataSet only when the caller asks
    // for the result; otherwise the returned DataSet has no element.
    for (bool wantResult : {false, true}) {
        auto end = inBackground([&] { return mClient.EndSnapshotTransaction(&mFolder, "0", "done", wantResult); });
        request = take();
        EXPECT_EQ(request.message, tlv(100, kFolderIdBytes + tlv(213, "0") + tlv(214, "done")));
        mPeer.reply(request.seq, tlv(100, tlv(224, "<obj><att id=\"files\"><val>3</val></att></obj>")));
        DataSet result = ready(end);
        if (wantResult)
            EXPECT_EQ(result.get("files").intValue(), 3);
        else
            EXPECT_EQ(result.element(), nullptr);
    }
}

TEST_F(CloudFSTest, PortalErrorRecordsBecomeExceptions) {
    struct Case {
        int code;
        std::string text;
        std::string expected;
        bool io;
    };
    // Code 1 has a fixed text that wins over the one received, and 8 and 1001 show fixed texts for
    // an empty message. An unlisted code keeps the received text, as 78 does, or falls back to one
    // that names the number, as 77 does. Code 5 alone turns into an IOException.
    const Case cases[] = {
        {1, "anything", "Out of quota", false},
        {8, "", "File rejected by cumulo policy", false},
        {1001, "", "Invalid transaction ID", false},
        {77, "", "Unknown error (errorID=77)", false},
        {78, "Folder gone", "Folder gone", false},
        {5, "Connection reset", "", true},
    };
    for (const Case& c : cases) {
        auto snapshot = inBackground([&] { return mClient.GetCurrentSnapshot(&mFolder); });
        const auto request = take();
        mPeer.reply(request.seq, errorRecord(110, c.code, c.text));
        ASSERT_EQ(snapshot.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        try {
            snapshot.get();
            ADD_FAILURE() << "no exception for " << c.code;
        } catch (const MsgException& e) {
            // The exception class is part of the check: a case marked io must not arrive here, and
            // the others must not arrive in the IOException branch.
            EXPECT_FALSE(c.io);
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_EQ(e.getMessage(), c.expected);
        } catch (const IOException&) {
            EXPECT_TRUE(c.io) << c.code;
        }
    }
}

// Chunk gets are sent ahead without waiting until the window is full. The 100th get has to collect
// one reply before it returns, and replies are matched by sequence number, not by order of
// sending.
TEST_F(CloudFSTest, PipelinedChunkGetsWaitOnlyWhenFull) {
    std::vector<RestoreChunkData> pending;
    RestoreChunkData out;
    // With nothing pending there is no reply to wait for, so the call returns null at once and
    // does not block.
    EXPECT_EQ(mClient.readBlockGetReply(&out, pending), nullptr);
    std::vector<int> seqs;
    for (int i = 0; i < 99; ++i) {
        // Ids repeat after 20 gets, so a chunk id does not identify a request; the sequence number
        // and the position do.
        EXPECT_EQ(mClient.BlockGet(&mFolder, chunkId(i % 20), BLOCK_TYPE_CHUNK, 1000 + i, &out, pending), nullptr);
        seqs.push_back(take().seq);
    }
    EXPECT_EQ(pending.size(), 99u);
    // The portal answers the last get first; the 100th get then returns that one.
    mPeer.reply(seqs[98], tlv(40, "chunk"));
    std::unique_ptr<KolpReceiver> receiver(mClient.BlockGet(&mFolder, chunkId(7), BLOCK_TYPE_CHUNK, 2000, &out, pending));
    ASSERT_NE(receiver, nullptr);
    take();
    EXPECT_EQ(receiver->getSeq(), seqs[98]);
    EXPECT_EQ(out.seq, seqs[98]);
    // The caller gets back the details stored with the answered get, number 98: position 1000 + 98
    // = 1098 and chunk id 98 % 20 = 18. Those of the get just sent, with position 2000, are not
    // returned.
    EXPECT_EQ(out.position, 1098);
    EXPECT_EQ(std::string(out.chunkId, 20), chunkId(98 % 20));
    ASSERT_EQ(pending.size(), 99u);
    // Only the answered entry is taken out. The 98 older ones keep their order and the new get is
    // appended, so the count is 99 again.
    for (size_t i = 0; i < 98; ++i) EXPECT_EQ(pending[i].seq, seqs[i]);
    EXPECT_EQ(pending[98].position, 2000);
}

namespace {

// A folder's knowledge as the sync cache keeps it: versions and ranges.
class RecordingKnowledge : public SyncKnowledge_IF {
public:
    void getExceptionsRangeMap(ExceptionsRangeMap& out) override { out = ranges; }
    void getVersionsMap(std::map<std::string, long long, case_insensitive_less>& out) override { out = versions; }
    // The versions must be read before the ranges, because the stream delivers tag 221 first and
    // 222 after it. Both readers are static, so the client pointer is not needed.
    void readCloudSyncKnowledgeFromStream(CloudFS*, TLVInputStream* in) override {
        CloudFS::readVersionsVectorFromPortal(in, versions);
        CloudFS::readExceptionVectorFromPortal(in, ranges);
    }
    // Device names compare without regard to case, so "devA" and "DEVA" are one key.
    std::map<std::string, long long, case_insensitive_less> versions;
    ExceptionsRangeMap ranges;
};

// Knowledge with awkward contents: devA appears twice in different case, with versions 5 and 9,
// and the ranges hold two neighbouring versions, 7 and 8, of one device.
std::string knowledge() {
    return tlv(221, tlv(226, "devA") + tlv(219, "5") + tlv(226, "DEVA") + tlv(219, "9") + tlv(226, "devB") + tlv(219, "2")) +
           tlv(222, tlv(226, "devA") + tlv(219, "7") + tlv(226, "devA") + tlv(219, "8") + tlv(226, "devC") + tlv(219, "3"));
}

// Builds one file record. The sync part, with GUID, version, deleted flag and date, is optional
// and comes last.
std::string record(const std::string& path, const std::string& name, const std::string& attributes,
                   const std::string& sync = "") {
    return tlv(204, tlv(201, path) + tlv(200, name) + tlv(203, "md5") + tlv(212, attributes) + sync);
}

}  // namespace

TEST_F(CloudFSTest, ListRepliesBecomeCloudFiles) {
    RecordingKnowledge portal;
    auto list = inBackground([&] {
        return std::unique_ptr<CloudFS::FilesIterator>(mClient.getSyncCloudFile(kFolderId, {"/Docs/a.txt"}, portal));
    });
    const auto request = take();
    EXPECT_EQ(request.message, tlv(230, kFolderIdBytes + tlv(215, tlv(201, "Docs/a.txt"))));
    const std::string sync = tlv(225, "g") + tlv(218, "3") + tlv(226, "v") + tlv(219, "4") + tlv(220, "true") + tlv(227, "99");
    // Three records: a deleted file, a damaged one and a folder. The damaged one has tag 209 in
    // place of the name and a sync part cut after 12 bytes. It is enclosed in its own 204, so the
    // folder behind it can still be found.
    const std::string records =
        record("Docs", "a.txt", "Size=10\nType=file\n", sync) +
        tlv(204, tlv(201, "Docs") + tlv(209, "misplaced") + tlv(203, "m2") + tlv(212, "Size=5\n") + sync.substr(0, 12)) +
        record("", "Docs", "Size=0\nType=Directory\n", tlv(225, "g") + tlv(218, "1") + tlv(226, "v") + tlv(219, "1") +
                                                          tlv(220, "false") + tlv(227, "7"));
    // The knowledge is sent uncompressed and the file list behind it is gzipped, so the client has
    // to switch to inflating in the middle of the reply.
    mPeer.reply(request.seq, tlv(230, knowledge() + gzip(tlv(216, records))));
    std::unique_ptr<CloudFS::FilesIterator> files = ready(list);
    EXPECT_EQ(portal.versions.size(), 2u);
    // The first version wins: 5 stays although DEVA brought 9 later. Looking it up as "deva" shows
    // that case is ignored.
    EXPECT_EQ(portal.versions["deva"], 5);
    // Starts with a value other than the expected one, so the check on Portal proves that isExists
    // filled it in.
    ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
    EXPECT_TRUE(portal.ranges.isExists("DEVA", 8, type));
    EXPECT_EQ(type, ExceptionsTypes::Portal);
    // Versions 7 and 8 touch and are joined into one interval.
    EXPECT_EQ(portal.ranges.types().at(ExceptionsTypes::Portal).at("devA").iterative_size(), 1u);
    EXPECT_TRUE(portal.ranges.isExists("devC", 3));
    EXPECT_FALSE(portal.ranges.isExists("devC", 4));

    ASSERT_TRUE(files->nextImpl());
    // Fetched once and used for all three records: each nextImpl fills the same object again. A
    // caller who needs a file after the next step must copy it first.
    CloudFile* file = files->getCloudFile();
    EXPECT_EQ(file->getFileFullName(), "Docs/a.txt");
    EXPECT_EQ(file->mMd5, "md5");
    EXPECT_EQ(file->mFileInfo.type, FSUtils::FILE_TYPE);
    EXPECT_TRUE(file->mDeleted);
    // A deleted file reports size 0 although its attributes say 10.
    EXPECT_EQ(file->mFileInfo.size, 0u);
    EXPECT_EQ(file->mGuid.device, "g");
    EXPECT_EQ(file->mGuid.version, 3);
    EXPECT_EQ(file->mGvsn.version, 4);
    EXPECT_EQ(file->mModifiedDate, 99);

    ASSERT_TRUE(files->nextImpl());
    // The misplaced tag leaves the name empty and not the one from the record before, and the
    // digest and size that follow it are still read.
    EXPECT_EQ(file->mName, "");
    EXPECT_EQ(file->mMd5, "m2");
    EXPECT_EQ(file->mSize, 5);

    ASSERT_TRUE(files->nextImpl());
    EXPECT_EQ(file->mName, "Docs");
    EXPECT_EQ(file->mFileInfo.type, FSUtils::DIR_TYPE);
    EXPECT_FALSE(file->mDeleted);
    EXPECT_FALSE(files->nextImpl());
}

TEST_F(CloudFSTest, PortalKnowledgeOfOneFolderOnly) {
    for (int folders : {1, 2}) {
        RecordingKnowledge portal;
        auto call = inBackground([&] { mClient.getPortalKnowledge(kFolderId, portal); });
        const auto request = take();
        // The id travels here in full as decimal text, 511101108482, so the upper bits that other
        // messages drop do matter.
        EXPECT_EQ(request.message, tlv(255, tlv(234, tlv(235, std::to_string(kFolderId)))));
        std::string body;
        // The answer names folder 1 and not the one asked for. With a single folder the client
        // accepts it, so what it checks is the number of folders.
        for (int i = 0; i < folders; ++i) body += tlv(236, tlv(235, "1") + knowledge());
        mPeer.reply(request.seq, tlv(255, body));
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        if (folders == 1) {
            EXPECT_NO_THROW(call.get());
        } else {
            try {
                call.get();
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                EXPECT_EQ(e.getMessage(), "Portal returned information for more than one folder");
            }
        }
        // Holds in both rounds: the first folder's knowledge is already in the caller's object
        // when the second one causes the exception.
        EXPECT_EQ(portal.versions["devB"], 2);
    }
}

TEST_F(CloudFSTest, ChangeQueriesCarryTheKnowledgeButNotTheOwnPortalRanges) {
    RecordingKnowledge mine;
    mine.versions = {{"devA", 5}, {"devB", 2}};
    mine.ranges.insert(ExceptionsTypes::Portal, "me", 1, 3);
    mine.ranges.insert(ExceptionsTypes::Portal, "devB", 4, 4);
    mine.ranges.insert(ExceptionsTypes::Temporary, "devC", 10, 12);
    mine.ranges.insert(ExceptionsTypes::Temporary, "devC", 20, 20);
    mine.ranges.insert(ExceptionsTypes::OutOfQuota, "devD", 1, 1);
    // Each range is written as device, first and last version, and the device is repeated for
    // every range: devC appears for 10 to 12 and again for 20 to 20. The temporary range goes
    // first, then portal, then out of quota. The portal range of "me" is left out, matched to "ME"
    // without regard to case.
    const std::string vectors =
        tlv(221, tlv(226, "devA") + tlv(219, "5") + tlv(226, "devB") + tlv(219, "2")) +
        tlv(232, tlv(226, "devC") + tlv(219, "10") + tlv(219, "12") + tlv(226, "devC") + tlv(219, "20") + tlv(219, "20") +
                     tlv(226, "devB") + tlv(219, "4") + tlv(219, "4") + tlv(226, "devD") + tlv(219, "1") + tlv(219, "1"));
    RecordingKnowledge portal;
    ExceptionsRangeMap sent;
    std::string text;
    DataSet result;
    auto changes = inBackground([&] {
        return std::unique_ptr<CloudFS::FilesIterator>(
            mClient.waitForChangesQuery(&mFolder, &mine, text, result, portal, sent, "ME"));
    });
    auto request = take();
    EXPECT_EQ(hex(request.message), hex(tlv(210, kFolderIdBytes + vectors + u32(0) + u32(1000))));
    const std::string data = TlvCursor(request.message).data();
    EXPECT_EQ(hex(data.substr(data.size() - 8)), "00000000000003e8");
    mPeer.reply(request.seq, tlv(210, tlv(223, "cursor-9") + tlv(224, "<obj><att id=\"n\"><val>1</val></att></obj>") +
                                          knowledge() + gzip(tlv(216, record("Docs", "a.txt", "Size=1\n", tlv(225, "g")+tlv(218, "1")+tlv(226, "v")+tlv(219, "2")+tlv(220, "false")+tlv(227, "5"))))));
    // The result has to be collected before text, result, portal and sent are looked at, as the
    // background thread writes to them until the call ends.
    std::unique_ptr<CloudFS::FilesIterator> files = ready(changes);
    EXPECT_EQ(text, "cursor-9");
    EXPECT_EQ(result.get("n").intValue(), 1);
    EXPECT_EQ(portal.versions["devB"], 2);
    ASSERT_TRUE(files->nextImpl());
    EXPECT_EQ(files->getCloudFile()->mGvsn.version, 2);
    EXPECT_FALSE(files->nextImpl());
    // The map of sent ranges includes the caller's own range 1 to 3 even though the message left
    // it out.
    EXPECT_TRUE(sent.isExists("me", 2));
    EXPECT_TRUE(sent.isExists("devB", 4));
    EXPECT_TRUE(sent.isExists("devD", 1));

    ExceptionsRangeMap sentAgain;
    // Asks for portal ranges alone, so devC and devD drop out. Again the own range is missing from
    // the message but present in sentAgain. The call does not wait for a reply.
    mClient.createGetExceptionsQuery(&mFolder, &mine, {ExceptionsTypes::Portal}, sentAgain, "me");
    TlvCursor exceptions(take().message);
    EXPECT_EQ(exceptions.type(), 215);
    exceptions.u32();
    EXPECT_EQ(exceptions.tag(), std::make_pair(232, tlv(226, "devB") + tlv(219, "4") + tlv(219, "4")));
    EXPECT_EQ(exceptions.u32(), 0u);
    EXPECT_EQ(exceptions.u32(), 1000u);
    EXPECT_TRUE(sentAgain.isExists("me", 1));
    EXPECT_FALSE(sentAgain.isExists("devC", 10));
}

TEST_F(CloudFSTest, OtherRequestsAndTheirReplies) {
    auto id = inBackground([&] { return mClient.SetFolder("Backup of X"); });
    auto request = take();
    EXPECT_EQ(request.message, tlv(140, tlv(207, "Backup of X")));
    // The top bit is set to show that all 32 bits of the folder id survive; the result is the same
    // bit pattern as a negative int.
    mPeer.reply(request.seq, tlv(140, u32(0x8000000A)));
    EXPECT_EQ(ready(id), static_cast<int>(0x8000000A));

    auto deleted = inBackground([&] { return mClient.DeleteFile(&mFolder, "Docs", "a.txt"); });
    request = take();
    EXPECT_EQ(request.message, tlv(120, kFolderIdBytes + tlv(201, "Docs") + tlv(200, "a.txt")));
    mPeer.reply(request.seq, tlv(120, ""));
    EXPECT_EQ(ready(deleted), 0);

    auto failed = inBackground([&] {
        mClient.sendToPortalFileUploadFailed(FileGuidGvsn({"devG", 11}, {"devV", 12}), MSG_ERROR_UPLOAD_FAILED);
        return true;
    });
    request = take();
    // Names the file version alone, devV 12; the GUID devG 11 that was passed along is not sent.
    EXPECT_EQ(request.message, tlv(252, tlv(226, "devV") + tlv(219, "12") + u32(1000)));
    // The portal refuses the report, and the call still returns normally: the error stays inside
    // and does not reach the caller.
    mPeer.reply(request.seq, errorRecord(252, 3, "refused"));
    EXPECT_TRUE(ready(failed));

    auto file = inBackground([&] { return std::unique_ptr<KolpReceiver>(mClient.FileGet(&mFolder, "Docs", "a.txt", "17", 0, 500)); });
    request = take();
    // The two numbers take eight bytes each, 0 and then 500, and stand before the path, the name
    // and the snapshot.
    EXPECT_EQ(hex(request.message), hex(tlv(200, kFolderIdBytes + std::string(8, '\0') + beBytes(500, 8) + tlv(201, "Docs") +
                                                     tlv(200, "a.txt") + tlv(202, "17"))));
    mPeer.reply(request.seq, tlv(200, tlv(217, "c")));
    // The receiver comes back with the sequence number of its request, and the caller owns it,
    // hence the unique_ptr.
    EXPECT_EQ(ready(file)->getSeq(), request.seq);

    auto map = inBackground([&] {
        return std::unique_ptr<KolpReceiver>(mClient.GetMapFileNameByGUID(&mFolder, FileGuid("devG", 11), nullptr));
    });
    request = take();
    EXPECT_EQ(request.message, tlv(136, kFolderIdBytes + tlv(225, "devG") + tlv(218, "11")));
    mPeer.reply(request.seq, tlv(136, tlv(228, "")));
    EXPECT_EQ(ready(map)->getSeq(), request.seq);
}

// Checks how long each request may stay unanswered, using a clock moved by hand. Each case stops
// one second short of its limit, expects nothing, and then adds the last second.
TEST(CloudFSTimeoutTest, ReplyTimeOutsByMessage) {
    struct Case {
        const char* name;
        long silentSeconds;
        bool fails;
        bool timed;
    };
    // The snapshot request gives up after an hour. The full list survives an hour and gives up
    // after a day. The knowledge and change queries have no limit, and three days of silence do
    // not end them.
    const Case cases[] = {{"snapshot110", 3600, true, true},
                          {"list170", 3600, false, true},
                          {"list170", 86400, true, true},
                          {"knowledge255", 86400 * 3, false, false},
                          {"changes210", 86400 * 3, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.silentSeconds));
        FakeClock clock;
        aapitest::TraceCapture trace;
        LoopbackTransfer peer(20);
        SSLFactory factory;
        CloudFS client(peer.dispatcher(), 100, nullptr, &factory, 10);
        CloudFolder folder;
        folder.init(1, false, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "");
        auto call = inBackground([&] {
            const std::string name = c.name;
            if (name == "snapshot110") client.GetCurrentSnapshot(&folder);
            else if (name == "list170") delete client.GZipFullList(&folder, {""}, {}, "1", true);
            else if (name == "knowledge255") client.getPortalKnowledge(1, *std::make_unique<RecordingKnowledge>());
            else {
                // These belong to the background thread and live until the call returns, since the
                // query keeps writing to them while it waits.
                RecordingKnowledge mine;
                RecordingKnowledge portal;
                ExceptionsRangeMap sent;
                std::string text;
                DataSet result;
                delete client.waitForChangesQuery(&folder, &mine, text, result, portal, sent, "me");
            }
        });
        const auto request = peer.nextRequest();
        ASSERT_NE(request.seq, -1);
        // The timer starts once the request is closed, just after its last frame left.
        if (c.timed) {
            ASSERT_TRUE(agenttest::eventually([&] { return peer.dispatcher()->isReplyTimed(request.seq); }));
        }
        clock.advance(c.silentSeconds - 1);
        // Lets the input side go round again after the clock has moved; checking for a termination
        // straight away could pass just because nothing had looked at the time yet.
        ASSERT_TRUE(peer.agentInput().twoMoreTimeouts([&] { return peer.terminations() > 0; }));
        EXPECT_EQ(peer.terminations(), 0);
        clock.advance(1);
        if (c.fails) {
            ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_THROW(call.get(), Exception);
            // The trace has to name the request that ran out, so a timeout of some other request
            // would not satisfy the test.
            EXPECT_NE(trace.captured().find("Timeout: Failed getting reply to request " + std::to_string(request.seq)),
                      std::string::npos);
        } else {
            ASSERT_TRUE(peer.agentInput().twoMoreTimeouts([&] { return peer.terminations() > 0; }));
            EXPECT_EQ(peer.terminations(), 0);
            // The call is still waiting, so an error reply is sent to end it. Without one its
            // thread would never finish and the destructor of the future would block.
            peer.reply(request.seq, errorRecord(1, 1001, ""));
            ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_THROW(call.get(), MsgException);
        }
    }
}
