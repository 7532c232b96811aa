/*
 * Encrypts text into an in-memory target and decrypts it again, checking that the result does not
 * depend on how the bytes are cut up on the way. The format is a 16-byte IV, then AES-256-CBC
 * blocks with padding that is present even for empty input. The fixture's encrypt and decrypt
 * drive the two streams in the order they need: initializeStream, then reads or writes, then close
 * on the writing side. The remaining tests cover damaged input, misuse, ownership of the target
 * and the chaining state held by the handler.
 */
#include "fileSync/EncryptedInputStream.h"
#include "fileSync/EncryptedOutputStream.h"
#include "fileSync/SSLEncryptHandler.h"

#include "common/Exception.h"
#include "tests/common/FsTestSupport.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace filesynctest;

namespace {

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

class EncryptedStreamTest : public ::testing::Test {
protected:
    EncryptedStreamTest() {
        // The values run 1, 8, 15 up to 31 * 7 + 1 = 218, so they fit a byte without wrapping and
        // all 32 differ; a swapped or dropped key byte changes the result.
        for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }

    // The write sizes are used in rotation and must be positive, since a lone 0 would never
    // advance the loop. An empty list means one single write, and an empty plain text means no
    // write at all, so its output comes from initializing and closing alone.
    std::string encrypt(const std::string& plain, std::vector<int> writeSizes = {}) {
        RecordingOutputStream target;
        EncryptedOutputStream out(&factory, false);
        out.initializeStream(&target, &key, iv.data(), keyText());
        std::string copy = plain;
        size_t done = 0, next = 0;
        while (done < copy.size()) {
            // With 1000 bytes and sizes 5, 16, 33, eighteen full rounds take 972 bytes; the last
            // 28 go out as 5, 16 and then 7, because the minimum cuts the 33 down to what is left.
            const size_t n = writeSizes.empty() ? copy.size() : std::min<size_t>(writeSizes[next++ % writeSizes.size()], copy.size() - done);
            out.write(&copy[done], static_cast<int>(n));
            done += n;
        }
        // The final padded block can't be known until no more data will come, so the target's
        // bytes are complete only after this call.
        out.close();
        EXPECT_EQ(copy, plain) << "the caller's buffer changed";
        return target.bytes;
    }

    // The default source size of 1 << 30 exceeds any cipher text used here, so by default the
    // source does not split the data.
    std::string decrypt(const std::string& cipher, std::vector<int> sourceSizes = {1 << 30}, int readSize = 65536) {
        PatternedInputStream source(cipher, std::move(sourceSizes));
        EncryptedInputStream in(&factory);
        in.initializeStream(&source, &key, keyText());
        return readAll(in, readSize);
    }

    // Points at the raw key bytes with no terminating zero, so a user that needs a string must
    // pass the length 32 itself.
    const char* keyText() const { return reinterpret_cast<const char*>(key.bytes); }

    SSLFactory factory;
    AesKey key;
    // Exactly 16 characters, one AES block. A fixed value makes two encryptions of the same text
    // comparable byte for byte.
    std::string iv = std::string("0123456789abcdef");
};

}  // namespace

// The total is 16 for the IV plus the text rounded up to the next larger multiple of 16. A text of
// 15 gives 16 + 16 = 32, while 16 already gives 16 + 32 = 48, as a full block of padding is added.
// For 100000, which divides evenly, the result is 100032.
TEST_F(EncryptedStreamTest, LengthsArePaddedToWholeBlocksBehindTheIv) {
    struct Case {
        size_t plain;
        size_t cipher;
    } cases[] = {{0, 32}, {15, 32}, {16, 48}, {17, 48}, {100000, 100016 + 16 - 100000 % 16}};
    for (const Case& c : cases) {
        const std::string cipher = encrypt(std::string(c.plain, 'x'));
        EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
        EXPECT_EQ(cipher.substr(0, 16), iv);
    }
}

TEST_F(EncryptedStreamTest, OneByteWritesEqualOneWrite) {
    const std::string plain = randomBytes(1000, 2);
    EXPECT_EQ(encrypt(plain, {1}), encrypt(plain));
    EXPECT_EQ(encrypt(plain, {5, 16, 33}), encrypt(plain));
}

// Three bytes make one IV and one padded block, 32 in total. If flush and close both padded, the
// target would hold 48 bytes.
TEST_F(EncryptedStreamTest, FlushThenClosePadsOnce) {
    RecordingOutputStream target;
    EncryptedOutputStream out(&factory, false);
    out.initializeStream(&target, &key, iv.data(), keyText());
    char data[] = "abc";
    out.write(data, 3);
    out.flush();
    out.close();
    EXPECT_EQ(target.bytes.size(), 32u);
    EXPECT_EQ(target.closes, 1);
}

// The sizes sit on both sides of a block edge, and 65536 equals the default read size of decrypt.
// Reads of 1, 16 and 32 bytes cover less than a block, one block and two; source pieces of 1000
// end in the middle of a block.
TEST_F(EncryptedStreamTest, ReadsBackWhateverTheSourceAndReadSizes) {
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 65536u, 200001u}) {
        const std::string plain = randomBytes(size, static_cast<unsigned>(size));
        const std::string cipher = encrypt(plain);
        EXPECT_EQ(decrypt(cipher), plain) << size;
        EXPECT_EQ(decrypt(cipher, {1, 7, 4096}), plain) << size;
        EXPECT_EQ(decrypt(cipher, {1 << 30}, 32), plain) << size;
        EXPECT_EQ(decrypt(cipher, {1000}, 1), plain) << size;
        EXPECT_EQ(decrypt(cipher, {1 << 30}, 16), plain) << size;
    }
}

TEST_F(EncryptedStreamTest, OpensslReadsOursAndWeReadOpenssls) {
    TempDir dir;
    const std::string plain = randomBytes(70001, 4);
    // With -K and -iv the tool uses the key as given and writes no salt header, and it does not
    // store the IV. That is why the first 16 bytes are cut from our output and put in front of
    // theirs.
    const std::string command = "openssl enc -aes-256-cbc -K " + hex(std::string(keyText(), 32)) + " -iv " + hex(iv);
    writeFile(dir / "ours", encrypt(plain).substr(16));
    int status = -1;
    fstest::run(command + " -d -in " + fstest::quote(dir / "ours") + " -out " + fstest::quote(dir / "plain"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir / "plain"), plain);

    writeFile(dir / "input", plain);
    fstest::run(command + " -in " + fstest::quote(dir / "input") + " -out " + fstest::quote(dir / "theirs"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(decrypt(iv + readFile(dir / "theirs")), plain);
}

TEST_F(EncryptedStreamTest, ShortIvFails) {
    try {
        decrypt(std::string(10, 'x'));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to read iv ");
    }
}

// Padding is valid only if the last byte is 1 to 16 and that many final bytes all equal it. The
// third case ends in 3, but the first of its three pad bytes is 2. The bare IV fails too, because
// even an empty text has one block after it.
TEST_F(EncryptedStreamTest, DamagedCiphertextThrowsInsteadOfAWrongCount) {
    const std::string good = encrypt("some plain text");
    SSLEncryptHandler handler;
    // Blocks whose decrypted last byte is chosen: encrypt the wanted plaintext.
    auto withLastBlock = [&](const std::string& block16) {
        std::string block = block16;
        // Initializing again restarts the chain at the IV. Otherwise the second block would be
        // chained to the first one's cipher text and would not decrypt to the wanted bytes.
        handler.initialize(nullptr, &key, iv.data());
        // The first argument selects the direction, 1 to encrypt and 0 to decrypt, and input and
        // output may be the same buffer.
        handler.encrypt(1, block.data(), block.data(), 16);
        return iv + block;
    };
    const std::string cases[] = {
        withLastBlock(std::string(16, '\0')),                 // pad 0
        withLastBlock(std::string(15, 'a') + "\x11"),         // pad 17
        withLastBlock(std::string(13, 'a') + "\x02\x03\x03"), // unequal pad bytes
        good.substr(0, good.size() - 1),                      // not whole blocks
        iv,                                                   // no block at all
    };
    for (const std::string& cipher : cases) EXPECT_THROW(decrypt(cipher), Exception) << hex(cipher);
}

// Leaving the scope also destroys both streams without initialization, so their destructors have
// to cope with that state.
TEST_F(EncryptedStreamTest, UseBeforeInitializingThrows) {
    EncryptedOutputStream out(&factory, false);
    char data[1] = {0};
    EXPECT_THROW(out.write(data, 1), Exception);
    EXPECT_THROW(out.flush(), Exception);
    EncryptedInputStream in(&factory);
    char buffer[64];
    EXPECT_THROW(in.read(buffer, 64), Exception);
}

// The second call on a handler must go on from the last cipher block of the first, not from the
// IV, or the halves would differ from the single 64-byte call. Decryption keeps the same rule with
// a cut at 16.
TEST_F(EncryptedStreamTest, HandlerCallsContinueOneChain) {
    const std::string plain = randomBytes(64, 8);
    SSLEncryptHandler whole, split;
    whole.initialize(nullptr, &key, iv.data());
    split.initialize(nullptr, &key, iv.data());
    std::string a = plain, b = plain;
    whole.encrypt(1, a.data(), a.data(), 64);
    split.encrypt(1, b.data(), b.data(), 32);
    split.encrypt(1, b.data() + 32, b.data() + 32, 32);
    EXPECT_EQ(a, b);

    SSLEncryptHandler back;
    back.initialize(nullptr, &key, iv.data());
    back.encrypt(0, a.data(), a.data(), 16);
    back.encrypt(0, a.data() + 16, a.data() + 16, 48);
    EXPECT_EQ(a, plain);
}

TEST_F(EncryptedStreamTest, OwnedTargetIsDeletedWithTheStream) {
    // Counts through a reference to the test's variable, since the object itself is gone when the
    // count is read.
    struct Counting : RecordingOutputStream {
        explicit Counting(int& deleted) : mDeleted(deleted) {}
        ~Counting() override { ++mDeleted; }
        int& mDeleted;
    };
    int deleted = 0;
    {
        // The second argument hands the target to the stream, so it must come from new; the tests
        // with a target on the stack pass false.
        EncryptedOutputStream out(&factory, true);
        out.initializeStream(new Counting(deleted), &key, iv.data(), keyText());
        out.close();
    }
    EXPECT_EQ(deleted, 1);
}
