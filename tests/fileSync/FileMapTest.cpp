// The readers of the download replies without a portal: the map list of Get
// Metadata, a map file with its name check and a chunk reply with its
// identity check.
#include "common/BufferInputStream.h"
#include "common/Exception.h"
#include "fileSync/Chunk.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/FileSync.h"
#include "fileSync/MapFile.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/TLVInputStream.h"
#include "tests/fileSync/TlvTestCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

using filesynctest::tlv;

const std::string kKey(32, '\x11');

// All fields are text, as in the reply itself, so that a test can also send a size that is no
// valid number.
struct Entry {
    std::string name;
    std::string marker;
    std::string size;
};

// The entries lie one after another inside message 228 with no wrapper of their own; only the
// repeating order 229, 230, 231 shows where one ends and the next begins.
std::string mapListReply(const std::vector<Entry>& entries) {
    std::string list;
    for (const Entry& e : entries) list += tlv(229, e.name) + tlv(230, e.marker) + tlv(231, e.size);
    return tlv(135, tlv(228, list));
}

// The stream takes a writable pointer, so it works on a local copy, which has to stay alive until
// the list is read. The file name serves the error text checked below.
std::vector<FileMap> readList(const std::string& reply) {
    std::string bytes = reply;
    ExternBufferInputStream source(&bytes[0], static_cast<int>(bytes.size()));
    TLVInputStream message(1, &source, false);
    std::vector<FileMap> maps;
    FileSync::readMapList(message, "report.txt", maps);
    return maps;
}

class FileMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder gets the same key the tests use for identifiers and map names. parseMapFile
        // receives only the folder, so with another key the name would not match.
        mFolder.init(1, false, false, kKey.data(), MockFilesOff, FolderChunking{false, 1, 640000}, 0, "owner");
    }
    // Builds a list whose identifiers come from the chunk bytes and the key. Offsets stay 0.
    ChunkList chunksOf(const std::vector<std::string>& data) {
        ChunkList list;
        for (const std::string& chunk : data) {
            const Chunk c(chunk.data(), static_cast<int>(chunk.size()), kKey.data(), 32);
            list.addChunk(ChunkData(c.getChunkId(), static_cast<int>(chunk.size()), 0));
        }
        return list;
    }
    struct SSLFactory : EncryptHandlerFactory {
        std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
    };

    CloudFolder mFolder;
    SSLFactory mFactory;
};

// The marker is compared exactly, so "True" counts as no map file and raises no error. A 228
// message without entries is valid and gives an empty list.
TEST_F(FileMapTest, MapListEntriesKeepTheirOrderAndKind) {
    const std::vector<FileMap> maps =
        readList(mapListReply({{"aa", "true", "100"}, {"key-1", "True", "7"}, {"bb", "false", "0"}}));
    ASSERT_EQ(3u, maps.size());
    EXPECT_EQ("aa", maps[0].name);
    EXPECT_TRUE(maps[0].isMap);
    EXPECT_EQ(100, maps[0].size);
    EXPECT_FALSE(maps[1].isMap) << "only the exact text \"true\" names a map file";
    EXPECT_EQ(7, maps[1].size);
    EXPECT_FALSE(maps[2].isMap);
    EXPECT_TRUE(readList(mapListReply({})).empty());
}

// Here 229 sits directly in 135. A missing 228 is an error with its own message, unlike a 228 that
// is present but empty.
TEST_F(FileMapTest, MapListWithoutItsMessageOrWithABadSizeIsRefused) {
    try {
        readList(tlv(135, tlv(229, "aa")));
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ("File report.txt can't be downloaded from portal. Try to upgrade portal version.", e.getMessage());
    }
    // Sizes are parsed strictly: a sign, no digits, trailing letters and a value beyond a 32-bit
    // int are each refused rather than cut to a leading number.
    for (const char* size : {"-1", "", "12x", "99999999999"}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(readList(mapListReply({{"aa", "true", size}})), Exception);
    }
}

TEST_F(FileMapTest, MapFileNameCheckTakesOnlyTheExactName) {
    const ChunkList chunks = chunksOf({"one", "two!", "three"});
    const std::string records = MapFile::records(chunks);
    const std::string name = MapFile::name(kKey.data(), 32, chunks);
    ChunkList read;
    FileSync::parseMapFile(mFolder, name, records, read);
    ASSERT_EQ(3, read.getCount());
    for (int i = 0; i < 3; ++i) {
        // Identifiers are 20 raw bytes that may contain zeros, so they are compared by length and
        // not as strings.
        EXPECT_EQ(0, std::memcmp(chunks.findChunkByIndex(i)->getChunkId(), read.findChunkByIndex(i)->getChunkId(), 20));
        EXPECT_EQ(chunks.findChunkByIndex(i)->getLength(), read.findChunkByIndex(i)->getLength());
        EXPECT_EQ(0, read.findChunkByIndex(i)->getOffset());
    }
    std::string upper = name;
    // Taking the character as unsigned char matters, since toupper is undefined for negative
    // values other than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string altered = records;
    // Flipping one bit keeps the length, so the size of the records gives no hint that they
    // changed.
    altered[0] = static_cast<char>(altered[0] ^ 1);
    const struct {
        std::string name;
        std::string records;
    } refused[] = {{upper, records}, {name, altered}, {name, records.substr(0, 30)}, {name, records + "x"}};
    // A name in the wrong case, changed bytes, a cut and one extra byte all end in the same
    // message, so the caller can't learn which it was.
    for (const auto& c : refused) {
        ChunkList list;
        try {
            FileSync::parseMapFile(mFolder, c.name, c.records, list);
            ADD_FAILURE() << "no failure";
        } catch (const Exception& e) {
            EXPECT_EQ("Map file data is incorrect", e.getMessage());
        }
    }
}

// The payload is one leading byte followed by the data, and the answer counts the data alone:
// "chunk bytes" is 11. A foreign identifier is refused only when the check is on. The oversized
// case switches the check off, so its 111 bytes against a buffer of 64 must be the reason for the
// failure.
TEST_F(FileMapTest, ChunkReplyIsCheckedAgainstTheRequestedIdentifier) {
    FileSync fileSync(nullptr, &mFactory, 0, nullptr, false);
    const std::string data = "chunk bytes";
    const Chunk chunk(data.data(), static_cast<int>(data.size()), kKey.data(), 32);
    const std::string other(20, '\x07');
    struct Case {
        const char* name;
        std::string payload;
        const char* id;
        bool check;
        // A value of -1 means that an exception is expected; it is not a result of readChunkReply.
        int answer;
    } cases[] = {{"matching", "\x01" + data, chunk.getChunkId(), true, 11},
                 {"another id", "\x01" + data, other.data(), true, -1},
                 {"by key", "\x01" + data, other.data(), false, 11},
                 {"larger than the buffer", "\x01" + data + std::string(100, 'x'), chunk.getChunkId(), false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, as the stream reads from this buffer and needs it alive until
        // the reply is handled.
        std::string reply = tlv(40, c.payload);
        ExternBufferInputStream source(&reply[0], static_cast<int>(reply.size()));
        TLVInputStream message(1, &source, false);
        char buffer[64];
        if (c.answer >= 0) {
            EXPECT_EQ(c.answer, fileSync.readChunkReply(mFolder, c.id, message, buffer, sizeof buffer, c.check));
            EXPECT_EQ(data, std::string(buffer, 11));
        } else {
            EXPECT_THROW(fileSync.readChunkReply(mFolder, c.id, message, buffer, sizeof buffer, c.check), Exception);
        }
    }
}

}  // namespace
