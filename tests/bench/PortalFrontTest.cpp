// The benchmarks' native portal front: a backup through it restores the
// same bytes with the Python portal serving none of the cloud messages, a
// synced tree uploaded through its upload role lands in its store byte for
// byte with the Python portal serving none of the sync upload, and its
// store refuses what the Python portal refuses, so that a fault of the
// front fails a benchmark instead of making it print a figure.
#include "bench/CloudBackupRun.h"
#include "bench/CloudStore.h"
#include "bench/EncodedMessage.h"
#include "bench/PortalFrames.h"
#include "bench/PortalFront.h"
#include "bench/RandomTree.h"
#include "bench/StringOutputStream.h"
#include "bench/SyncBenchAgent.h"
#include "common/BufferInputStream.h"
#include "common/Exception.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "tests/support/AgentProcess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFolder = 77;

void writeBytes(TLVOutputStream& out, std::string bytes) { out.write(&bytes[0], static_cast<int>(bytes.size())); }

std::string md5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// A digest that does not match bytes.
std::string wrongMd5(const std::string& bytes) { return md5(bytes + "x"); }

const std::string kChunkId(20, 'c');
const std::string kPayload = "\x01 the chunk's bytes";
// One map record: the chunk's id and its length.
const std::string kRecords = kChunkId + std::string("\x00\x00\x13", 3);

// A file's first part (65): its transaction and the map of its chunks.
std::string openFile(const std::string& name, const std::string& attributes, const std::string& records,
                     const std::string& recordsDigest) {
    return encodedMessage(65, 1, [&](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        out.writeTag(201, "root");
        out.writeTag(200, name);
        out.writeTag(212, attributes);
        TLVOutputStream::writeInt(kFolder, &out);
        TLVOutputStream::writeShort(0, &out);
        TLVOutputStream::writeShort(0, &out);
        out.writeTag(201, "map-of-" + name);
        out.writeTag(204, records);
        writeBytes(out, recordsDigest);
    });
}

// The file of one chunk (kPayload).
std::string openFile(const std::string& recordsDigest) {
    return openFile("file", "Size=19\nType=file\n", kRecords, recordsDigest);
}

std::string putChunk(const std::string& digest) {
    return encodedMessage(30, 1, [&](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        TLVOutputStream::writeShort(0, &out);
        writeBytes(out, kChunkId);
        out.writeTag(204, kPayload);
        writeBytes(out, digest);
    });
}

std::string commit(int tx) {
    return encodedMessage(250, 1, [&](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        TLVOutputStream::writeShort(tx, &out);
        TLVOutputStream::writeShort(0, &out);
    });
}

std::string folderOnly(int type) {
    return encodedMessage(type, 1, [](TLVOutputStream& out) { TLVOutputStream::writeInt(kFolder, &out); });
}

std::string endSnapshot() {
    return encodedMessage(100, 1, [](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        out.writeTag(213, "0");
        out.writeTag(214, "");
    });
}

std::string getChunk() {
    return encodedMessage(40, 1, [](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        TLVOutputStream::writeShort(0, &out);
        writeBytes(out, kChunkId);
    });
}

// The error record's code of an encoded reply; 0 when it reads to its end.
int refusalCode(std::string reply) {
    ExternBufferInputStream source(&reply[0], static_cast<int>(reply.size()));
    try {
        // An error record in place of the first segment stops the opening.
        TLVInputStream in(1, &source, false);
        in.readString(&in);
        return 0;
    } catch (const MsgException& e) {
        return e.getCode();
    }
}

// The sequence number each request goes on: a 65 on 5 opens transaction 5.
constexpr int kOpenSeq = 5;

TEST(CloudStoreTest, RefusesWhatThePortalRefuses) {
    using portalfront::CloudStore;
    const int kUnknown = CloudStore::kUnknown, kInvalidTransaction = CloudStore::kInvalidTransaction;
    struct Step {
        std::string request;
        int code;  // of its answer's error record; 0: answered
    };
    const struct {
        const char* what;
        std::vector<Step> steps;  // to one new store, in order
    } cases[] = {
        {"a chunk whose bytes do not match its digest", {{putChunk(wrongMd5(kPayload)), kUnknown}}},
        {"a chunk list whose bytes do not match its digest", {{openFile(wrongMd5(kRecords)), kUnknown}}},
        {"a commit of a file whose chunk never came", {{openFile(md5(kRecords)), 0}, {commit(kOpenSeq), kUnknown}}},
        {"a commit of a file whose chunk came",
         {{openFile(md5(kRecords)), 0}, {putChunk(md5(kPayload)), 0}, {commit(kOpenSeq), 0}}},
        {"a commit of a file whose chunk was refused",
         {{openFile(md5(kRecords)), 0}, {putChunk(wrongMd5(kPayload)), kUnknown}, {commit(kOpenSeq), kUnknown}}},
        {"a commit of a transaction never opened", {{commit(kOpenSeq), kInvalidTransaction}}},
        {"a second commit of one transaction",
         {{openFile(md5(kRecords)), 0},
          {putChunk(md5(kPayload)), 0},
          {commit(kOpenSeq), 0},
          {commit(kOpenSeq), kInvalidTransaction}}},
        {"the end of a snapshot when none was started", {{endSnapshot(), kInvalidTransaction}}},
        {"the end of a snapshot that ended",
         {{folderOnly(90), 0}, {endSnapshot(), 0}, {endSnapshot(), kInvalidTransaction}}},
        {"a chunk never stored", {{getChunk(), kUnknown}}},
        {"a chunk refused when it came", {{putChunk(wrongMd5(kPayload)), kUnknown}, {getChunk(), kUnknown}}},
        {"a chunk stored", {{putChunk(md5(kPayload)), 0}, {getChunk(), 0}}},
        {"a message the store does not serve", {{folderOnly(215), kUnknown}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CloudStore store;
        for (size_t step = 0; step < c.steps.size(); ++step) {
            std::string request = c.steps[step].request;
            EXPECT_EQ(refusalCode(store.answer(1, kOpenSeq, request)), c.steps[step].code) << "step " << step + 1;
        }
    }
}

TEST(CloudStoreTest, AnswersAChunkAsItWasStored) {
    portalfront::CloudStore store;
    std::string put = putChunk(md5(kPayload)), get = getChunk();
    ASSERT_EQ(refusalCode(store.answer(1, 1, put)), 0);
    std::string reply = store.answer(1, 2, get);
    ExternBufferInputStream source(&reply[0], static_cast<int>(reply.size()));
    TLVInputStream in(2, &source, false);
    EXPECT_EQ(in.getType(), 40);
    EXPECT_EQ(in.readString(&in), kPayload);
}

// The agent's side of one link to the front: requests in Kolp frames,
// replies read back whole.
class FrontLink {
public:
    FrontLink(const std::string& caFile, int port) : mCtx(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_load_verify_locations(mCtx, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, nullptr);
        mFd = connectLoopback(port);
        mSsl = SSL_new(mCtx);
        SSL_set_fd(mSsl, mFd);
        SSL_set_tlsext_host_name(mSsl, "portal.test");
        SSL_set1_host(mSsl, "portal.test");
        if (SSL_connect(mSsl) != 1) throw std::runtime_error("no TLS link to the front");
    }
    ~FrontLink() {
        SSL_free(mSsl);
        close(mFd);
        SSL_CTX_free(mCtx);
    }
    FrontLink(const FrontLink&) = delete;
    FrontLink& operator=(const FrontLink&) = delete;

    // Writes a request in frames of at most the largest size.
    void send(int seq, const std::string& message) {
        std::string bytes;
        StringOutputStream out(bytes);
        portalframes::putFrame(out, portalframes::kRequestOpen, seq, "\0\0\0\0", 4);
        for (size_t at = 0; at < message.size(); at += portalframes::kMaxFrame)
            portalframes::putFrame(out, portalframes::kRequestData, seq, message.data() + at,
                                   static_cast<int>(std::min<size_t>(portalframes::kMaxFrame, message.size() - at)));
        portalframes::putFrame(out, portalframes::kRequestData, seq, nullptr, 0);
        if (SSL_write(mSsl, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
            throw std::runtime_error("front link closed");
    }
    // The next whole reply and its sequence number.
    std::string receive(int& seq) {
        std::string message;
        for (;;) {
            const std::string header = read(6);
            const int type = TLVInputStream::convertToShort(&header[0]) & 0xFFFF;
            seq = TLVInputStream::convertToShort(&header[2]) & 0xFFFF;
            const std::string body = read(TLVInputStream::convertToShort(&header[4]) & 0xFFFF);
            if (type != portalframes::kReplyData) continue;
            if (body.empty()) return message;
            message += body;
        }
    }

private:
    std::string read(size_t length) {
        std::string out(length, '\0');
        for (size_t done = 0; done < length;) {
            const int n = SSL_read(mSsl, &out[done], static_cast<int>(length - done));
            if (n <= 0) throw std::runtime_error("front link closed");
            done += static_cast<size_t>(n);
        }
        return out;
    }

    SSL_CTX* mCtx;
    int mFd = -1;
    SSL* mSsl = nullptr;
};

// Chunk i of a file of many: its id, and a payload of several frames or,
// for two in three, of a few KiB, so that checks end out of their order;
// the last is checked long after the request that follows it has come.
constexpr int kManyChunks = 48;
std::string manyChunkId(int i) { return std::string(16, 'm') + std::to_string(1000 + i); }
std::string manyPayload(int i) {
    const size_t length = i == kManyChunks - 1 ? 8 << 20 : i % 3 == 0 ? 400000 : 3000 + i;
    return "\x01" + std::string(length, static_cast<char>('a' + i % 26));
}

std::string putManyChunk(int i, bool corrupt) {
    const std::string payload = manyPayload(i);
    return encodedMessage(30, 1, [&](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        TLVOutputStream::writeShort(0, &out);
        writeBytes(out, manyChunkId(i));
        out.writeTag(204, payload);
        writeBytes(out, corrupt ? wrongMd5(payload) : md5(payload));
    });
}

// A file's first part naming chunks 0 .. count-1.
std::string openManyChunkFile(int count) {
    std::string records;
    for (int i = 0; i < count; ++i) {
        const size_t length = manyPayload(i).size() - 1;
        records += manyChunkId(i) + std::string{static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                                static_cast<char>(length)};
    }
    return openFile("many", "Type=file\n", records, md5(records));
}

// The missing-chunk ranges of a first part's reply (after its transaction).
size_t missingRanges(std::string reply) {
    ExternBufferInputStream source(&reply[0], static_cast<int>(reply.size()));
    TLVInputStream in(1, &source, false);
    in.readUnsignedShort();
    return in.readString(&in).size() / 6;
}

// Chunks the front checks on other threads: what the agent asks after them
// sees them stored, every reply comes in the order of its request, and a
// chunk whose digest does not match is refused.
TEST(PortalFrontTest, ChunksCheckedAsideAreStoredBeforeWhatFollowsThem) {
    const struct {
        const char* what;
        int corrupt;  // the chunk sent with a wrong digest; -1: none
        int putCode;  // the refusal of that chunk
        size_t missing;
        int commitCode;
    } cases[] = {
        {"every chunk good", -1, 0, 0, 0},
        {"the last chunk corrupted", kManyChunks - 1, portalfront::CloudStore::kUnknown, 1, portalfront::CloudStore::kUnknown},
        {"the first chunk corrupted", 0, portalfront::CloudStore::kUnknown, 1, portalfront::CloudStore::kUnknown},
    };
    TestPortal portal;
    const int portalPort = portal.listen(TestPortal::Cert::Good);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        portalfront::PortalFront front(portal, portalPort);
        FrontLink link(portal.caFile(), front.port());
        for (int i = 0; i < kManyChunks; ++i) link.send(10 + i, putManyChunk(i, i == c.corrupt));
        link.send(kOpenSeq, openManyChunkFile(kManyChunks));
        link.send(kOpenSeq + 1, commit(kOpenSeq));
        for (int i = 0; i < kManyChunks; ++i) {
            int seq = 0;
            const std::string reply = link.receive(seq);
            ASSERT_EQ(seq, 10 + i);
            EXPECT_EQ(refusalCode(reply), i == c.corrupt ? c.putCode : 0) << "chunk " << i;
        }
        int seq = 0;
        const std::string opened = link.receive(seq);
        ASSERT_EQ(seq, kOpenSeq);
        EXPECT_EQ(missingRanges(opened), c.missing);
        EXPECT_EQ(refusalCode(link.receive(seq)), c.commitCode);
        EXPECT_EQ(seq, kOpenSeq + 1);
    }
}

TEST(PortalFrontTest, BackupThroughTheFrontRestoresTheSameBytes) {
    bench_backup::CloudBackup backup("bench-front");
    // Small files in two folders and one of several parts' worth of chunks.
    bench_tree::Tree tree(backup.folder("tree"), 1200, 1, 9000);
    std::mt19937_64 random(7);
    std::string buffer;
    bench_tree::Tree::write(tree.root + "/d0/large", 24 << 20, random, buffer);
    backup.select("tree");

    backup.run();
    backup.run();
    backup.restore();

    EXPECT_EQ(agenttest::shell("diff -rq --no-dereference '" + tree.root + "' '" + backup.restored() +
                               "/tree' 2>&1 | head -5"),
              "");
    EXPECT_EQ(backup.store().snapshotEnds(), 2);
    // The front served every cloud message: the Python portal saw none.
    EXPECT_TRUE(backup.portal().log({{"kind", "cloudfs_request"}}).empty());
}

// The data of gzip members one after the other; "?" where they do not inflate.
std::string gunzipped(const std::string& members) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "?";
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(members.data()));
    stream.avail_in = static_cast<uInt>(members.size());
    int status = Z_OK;
    while (stream.avail_in > 0 && (status == Z_OK || status == Z_STREAM_END)) {
        if (status == Z_STREAM_END) inflateReset(&stream);
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_OK || status == Z_STREAM_END ? out : "?";
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder the user created under a passphrase: the front stores only
// cipher text of a file, not its bytes nor their gzip, and the restore
// brings the tree back.
TEST(PortalFrontTest, EncryptedBackupStoresNoPlainBytesAndRestoresThem) {
    bench_backup::CloudBackup backup("bench-front-sealed", {}, bench_backup::CloudBackup::Encryption::Passphrase);
    bench_tree::Tree tree(backup.folder("tree"), 200, 1, 9000);
    const std::string plain(3 << 20, 'z');
    std::ofstream(tree.root + "/d0/plain", std::ios::binary) << plain;
    backup.select("tree");

    backup.run();
    backup.restore();

    EXPECT_EQ(agenttest::shell("diff -rq --no-dereference '" + tree.root + "' '" + backup.restored() +
                               "/tree' 2>&1 | head -5"),
              "");
    const JsonValue folder = backup.portal().command({{"cmd", "folder"}, {"device", "bench-front-sealed"}})["folder"];
    ASSERT_EQ(folder["encryptionMode"].asInt(), 2) << folder.dump();
    const auto stored =
        backup.store().fileChunks(static_cast<uint32_t>(folder["folderID"].asInt()), "root/tree/d0", "plain");
    ASSERT_TRUE(stored);
    EXPECT_NE(gunzipped(*stored), plain);
    EXPECT_EQ(stored->find(plain.substr(0, 64)), std::string::npos);
}

TEST(PortalFrontTest, SyncedTreeReachesTheStoreByteForByte) {
    constexpr uint32_t kSyncFolder = 5410;
    // Small files in several folders, an empty one and one of several chunks.
    SyncBenchAgent device(nullptr, "front-sync", kSyncFolder, 0, 2500, 0, 9000, SyncBenchAgent::Upload::Front);
    std::mt19937_64 random(11);
    std::string buffer;
    device.tree->files.push_back(device.tree->root + "/d1/f-large");
    bench_tree::Tree::write(device.tree->files.back(), 5 << 20, random, buffer);

    device.syncTheTree();

    const std::vector<std::string>& files = device.tree->files;
    size_t differing = 0;
    for (const std::string& file : files) {
        const std::string relative = file.substr(device.tree->root.size() + 1);
        const size_t slash = relative.rfind('/');
        // The sync folder compresses each chunk.
        const auto stored = device.front()->store().fileChunks(kSyncFolder, relative.substr(0, slash),
                                                               relative.substr(slash + 1));
        if (stored && gunzipped(*stored) == fileText(file)) continue;
        if (++differing <= 5) ADD_FAILURE() << relative << (stored ? " differs" : " is not stored");
    }
    EXPECT_EQ(differing, 0u);
    // Every file and each of its three folders settled, none failed.
    EXPECT_EQ(device.uploadRole()->settled(), static_cast<long long>(files.size() + 3));
    EXPECT_EQ(device.uploadRole()->failed(), 0);
    EXPECT_EQ(device.uploadRole()->failure(), "");
    // The front served the sync upload: the Python portal saw none of it.
    EXPECT_TRUE(device.portal().log({{"kind", "transfer_request"}}).empty());
    EXPECT_TRUE(device.portal().log({{"kind", "transfer_own_request"}}).empty());
}

}  // namespace
