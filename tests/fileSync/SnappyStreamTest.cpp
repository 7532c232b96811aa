/*
 * Checks the snappy streams and the layering of compression and encryption over a block. The
 * reader takes two forms: a raw block, and a framed one with a header and a length word before
 * each block; the writer emits the raw one. The StreamBuilder tests write a block through
 * compressor and encrypter by hand, then let the builder stack the matching readers and compare
 * what comes out. They also check that the caller's stream pointer is left or put back when no
 * stack can be built.
 */
#include "fileSync/SnappyInputStream.h"
#include "fileSync/SnappyOutputStream.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/StreamBuilder.h"
#include "fileSync/EncryptedOutputStream.h"

#include "common/Exception.h"
#include "tests/fileSync/StreamTestSupport.h"

#include <gtest/gtest.h>
#include <snappy.h>

using namespace filesynctest;

namespace {

std::string rawBlock(const std::string& plain) {
    std::string out;
    snappy::Compress(plain.data(), plain.size(), &out);
    return out;
}

// Most significant byte first, whatever the byte order of the machine: 5 gives 00 00 00 05.
std::string bigEndian(uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
}

// 16 bytes: an eight-byte mark, the version and a second word, here zero. The explicit 8 keeps the
// zero byte that ends the mark, which a plain C string would lose.
std::string framedHeader(uint32_t version = 1) { return std::string("\x82SNAPPY\0", 8) + bigEndian(version) + bigEndian(0); }

// The length word counts the compressed bytes that follow, not the plain ones.
std::string framedBlock(const std::string& plain) {
    const std::string block = rawBlock(plain);
    return bigEndian(static_cast<uint32_t>(block.size())) + block;
}

std::string unsnappy(const std::string& input, int readSize = 65536) {
    PatternedInputStream source(input, {999});
    SnappyInputStream in;
    in.initializeStream(&source, 100);
    return readAll(in, readSize);
}

// The text for no failure equals none of the expected messages, so input that decodes by mistake
// fails the comparison.
std::string failureOf(const std::string& input) {
    try {
        unsnappy(input);
    } catch (const Exception& e) {
        return e.what();
    }
    return "no failure";
}

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

}  // namespace

TEST(SnappyStreamTest, FramedAndRawFormsReadBack) {
    // Random bytes hardly compress and a run of one letter compresses well, so both kinds of block
    // are covered.
    const std::string a = randomBytes(70000, 1), b = std::string(50000, 'b');
    EXPECT_EQ(unsnappy(framedHeader()), "");
    EXPECT_EQ(unsnappy(framedHeader() + framedBlock(a) + framedBlock(b)), a + b);
    // Reads of 777 bytes take the 70000-byte block in many pieces, so the reader must keep its
    // place in a decoded block between calls.
    EXPECT_EQ(unsnappy(framedHeader() + framedBlock(a) + framedBlock(b), 777), a + b);
    EXPECT_EQ(unsnappy(rawBlock(b)), b);
}

// The 100000 bytes go out as one block in one write, although the stream was set up with 1000.
// Closing flushes the target but leaves it open, so whoever owns the target must close it.
TEST(SnappyStreamTest, WriterEmitsOneRawBlockPerWrite) {
    RecordingOutputStream target;
    SnappyOutputStream out;
    out.initializeStream(&target, 1000);
    std::string data = randomBytes(50000, 2) + std::string(50000, 'x');
    out.write(data.data(), static_cast<int>(data.size()));
    out.close();
    EXPECT_EQ(target.writes, 1);
    EXPECT_EQ(target.closes, 0);
    EXPECT_EQ(target.flushes, 1);
    // The output has no header, so this also goes through the reader's raw form.
    EXPECT_EQ(unsnappy(target.bytes), data);
}

TEST(SnappyStreamTest, HeaderOnlyEndsAtOnceAndReportsTheEnd) {
    PatternedInputStream source(framedHeader());
    SnappyInputStream in;
    in.initializeStream(&source, 65536);
    char buffer[16];
    EXPECT_EQ(in.read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(in.eof());
}

// Without the framed header the input is taken as a raw block, which is why empty input fails on
// its length. In the row with a block length beyond the data, the length word promises one byte
// more than follows; in the one with the length word cut, two of its four bytes are there.
TEST(SnappyStreamTest, DecodingFailures) {
    const std::string block = rawBlock(std::string(1000, 'k'));
    struct Case {
        const char* name;
        std::string input;
        std::string message;
    } cases[] = {
        {"empty", "", "Failed to uncompress file (GetUncompressedLength failed)"},
        {"version 0", framedHeader(0), "Failed to uncompress file (failed to read header)"},
        {"version 2^31", framedHeader(0x80000000u), "Failed to uncompress file (failed to read header)"},
        {"raw garbage", "\xff\xff\xff\xff\xff\xff", "Failed to uncompress file (GetUncompressedLength failed)"},
        {"raw cut", block.substr(0, block.size() / 2), "Failed to uncompress file (RawUncompress failed)"},
        {"block length beyond the data", framedHeader() + bigEndian(static_cast<uint32_t>(block.size() + 1)) + block,
         "Failed to uncompress file (block length beyond the data)"},
        {"length word cut", framedHeader() + std::string("\x00\x00", 2), "Failed to uncompress file (GetUncompressedLength failed)"},
        {"block above 16 MiB", framedHeader() + bigEndian(5) + std::string("\x81\x80\x80\x10\x00", 5),
         "Failed to uncompress file (GetUncompressedLength failed)"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.input), c.message) << c.name;
}

// The parameters are the folder's compression method and whether it encrypts.
class StreamBuilderTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
protected:
    SSLFactory factory;
    std::string key = std::string(32, '\x42');
};

// A block as the upload writes it: a marker byte, then the body compressed
// and encrypted as the folder says.
TEST_P(StreamBuilderTest, UploadedBlockReadsBack) {
    const auto [method, encrypt] = GetParam();
    CloudFolder folder;
    folder.init(7, true, encrypt, key.data(), MockFilesOff, FolderChunking{false, 64, 640000}, method, "");
    // Incompressible bytes keep the compressed block above the readers' 64 KiB.
    const std::string plain = randomBytes(300000, 3) + std::string(100000, 'p');

    RecordingOutputStream wire;
    char marker = 0x01;
    // Written straight to the wire, so the marker is neither compressed nor encrypted, and the
    // reading side must get past it before it decrypts.
    wire.write(&marker, 1);
    EncryptedOutputStream encrypter(&factory, false);
    // The stream the compressor writes to: the wire itself, or the encrypter when the folder has
    // an AES key.
    OutputStream* below = &wire;
    if (folder.getAesEncryptKey()) {
        encrypter.initializeStream(&wire, folder.getAesEncryptKey(), "iv-iv-iv-iv-iv-i", folder.getKey());
        below = &encrypter;
    }
    std::unique_ptr<CompressedOutputStream> compressor = folder.getCompressionFactory()->newCompressedOutputStream();
    compressor->initializeStream(below, 64 * 4096);
    // write takes a pointer to non-const data, so it gets a copy and plain stays as the reference.
    std::string copy = plain;
    compressor->write(copy.data(), static_cast<int>(copy.size()));
    // The compressor goes first, because its close may still push data into the encrypter. The
    // encrypter is then closed on its own, so that its last block reaches the wire.
    compressor->close();
    if (below == &encrypter) encrypter.close();

    PatternedInputStream source(wire.bytes, {4096});
    InputStream* stream = &source;
    // Both layers are declared after the source they read from, so they are destroyed before it.
    std::unique_ptr<EncryptedInputStream> decrypter;
    std::unique_ptr<CompressedInputStream> decompressor;
    StreamBuilder builder(&factory);
    // stream is passed by reference and comes back pointing to the top layer, while the two
    // unique_ptrs own the layers.
    ASSERT_TRUE(builder.addInputStreamAdapters(stream, decrypter, decompressor, folder, 65536));
    EXPECT_EQ(decrypter != nullptr, encrypt);
    EXPECT_EQ(stream, decompressor.get());
    EXPECT_EQ(readAll(*stream), plain);
}

// Two methods, each with and without encryption, make four runs.
INSTANTIATE_TEST_SUITE_P(MethodsWithAndWithoutAes, StreamBuilderTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()));

// 7 is no known method. The answer is false rather than an exception, and the caller can go on
// with its own stream.
TEST(StreamBuilderMethodTest, UnknownMethodAnswersFalseAndLeavesTheStream) {
    SSLFactory factory;
    CloudFolder folder;
    folder.init(1, true, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 7, "");
    PatternedInputStream source("\x01 data");
    InputStream* stream = &source;
    std::unique_ptr<EncryptedInputStream> decrypter;
    std::unique_ptr<CompressedInputStream> decompressor;
    StreamBuilder builder(&factory);
    EXPECT_FALSE(builder.addInputStreamAdapters(stream, decrypter, decompressor, folder, 65536));
    EXPECT_EQ(stream, &source);
    EXPECT_EQ(decompressor, nullptr);
}

// The folder encrypts, but only six bytes follow the marker, less than one 16-byte AES block. The
// exception must not leave the caller's pointer on a layer that has been freed, so it points to
// the source again.
TEST(StreamBuilderMethodTest, FailureRestoresTheStreamAndFreesTheLayers) {
    SSLFactory factory;
    CloudFolder folder;
    const std::string key(32, 'k');
    folder.init(1, true, true, key.data(), MockFilesOff, FolderChunking{false, 64, 640000}, 0, "");
    PatternedInputStream source("\x01 short");
    InputStream* stream = &source;
    std::unique_ptr<EncryptedInputStream> decrypter;
    std::unique_ptr<CompressedInputStream> decompressor;
    StreamBuilder builder(&factory);
    EXPECT_THROW(builder.addInputStreamAdapters(stream, decrypter, decompressor, folder, 65536), Exception);
    EXPECT_EQ(stream, &source);
    EXPECT_EQ(decrypter, nullptr);
}
