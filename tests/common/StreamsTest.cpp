/*
 * Checks the input and output streams over memory buffers and files: the counts that reads return,
 * when the end is reported, and how failed writes surface. Reads follow one contract, a count of
 * bytes and then 0 at the end, which readAllInFours records as a list. The hole tests write data
 * with long runs of zeros twice, once to a real file to compare its contents and once to a
 * counting stdio stream to see how many writes get through. The size-limit tests look at the files
 * left in a temporary folder after the stream is closed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/BufferInputStream.h"
#include "common/BufferOutputStream.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/LimitSizeFileOutputStream.h"
#include "common/UnBufferedFileInputStream.h"
#include "tests/common/FsTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

// The result that ends the loop is recorded too, so ten bytes give 4, 4, 2, 0 and an error would
// show as a negative last entry.
std::vector<int> readAllInFours(InputStream& in) {
    std::vector<int> counts;
    char buffer[4];
    for (;;) {
        int got = in.read(buffer, 4);
        counts.push_back(got);
        if (got <= 0) return counts;
    }
}

char kTen[] = "0123456789";

}  // namespace

TEST(BufferInputStreamTest, ReadsFourFourTwoZeroAndSeeks) {
    BufferInputStream in(kTen, 10);
    EXPECT_EQ((std::vector<int>{4, 4, 2, 0}), readAllInFours(in));
    EXPECT_TRUE(in.eof());
    char buffer[100];
    // Seeking back from the end makes the stream readable again: from position 3 of 10, a request
    // for 100 bytes yields the remaining 7.
    EXPECT_EQ(0, in.seekg(3));
    EXPECT_EQ(7, in.read(buffer, 100));
    EXPECT_EQ("3456789", std::string(buffer, 7));
}

TEST(BufferInputStreamTest, EmptyStreamIsAtEndAtOnce) {
    BufferInputStream in(nullptr, 0);
    char buffer[4];
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(0, in.read(buffer, 4));
}

TEST(BufferInputStreamTest, CopyIsIndependentOfTheSourceButExternReadsInPlace) {
    char data[] = "abc";
    BufferInputStream copy(data, 3);
    ExternBufferInputStream inPlace(data, 3);
    // Changed after both streams were built and before either is read, which separates the copy
    // (still abc) from the stream that reads the caller's memory (Xbc). That memory must outlive
    // the second stream.
    data[0] = 'X';
    char buffer[3];
    ASSERT_EQ(3, copy.read(buffer, 3));
    EXPECT_EQ("abc", std::string(buffer, 3));
    ASSERT_EQ(3, inPlace.read(buffer, 3));
    EXPECT_EQ("Xbc", std::string(buffer, 3));
}

TEST(BufferOutputStreamTest, FullBufferRefusesEvenEmptyWrites) {
    char buffer[8];
    char data[] = "abcdefgh";
    BufferOutputStream out(buffer, 8);
    out.write(data, 5);
    try {
        // 5 bytes are in and 6 more would make 11 in a buffer of 8. The write is refused whole, so
        // the position stays at 5 and the next 3 bytes still fit.
        out.write(data, 6);
        FAIL() << "write past capacity accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("Failed to write data - buffer is full", e.what());
    }
    EXPECT_EQ(5, out.getPosition());
    out.write(data, 3);
    EXPECT_EQ(8, out.getPosition());
    // With the position at the capacity the buffer counts as full whatever the size asked for, so
    // even 0 bytes throw.
    EXPECT_THROW(out.write(data, 0), Exception);
    EXPECT_THROW(out.write(data, 1), Exception);
    EXPECT_EQ("abcdeabc", std::string(buffer, 8));
}

TEST(StreamDefaultsTest, UnimplementedOperationsAnswerTheirDefaults) {
    BufferInputStream in(kTen, 10);
    BufferInputStream source(kTen, 10);
    char line[8];
    EXPECT_EQ(0, in.getCounter());
    EXPECT_EQ(nullptr, in.gets(line, sizeof(line)));
    EXPECT_EQ("", in.readTag(1, false));
    EXPECT_EQ(nullptr, in.readMsg(1, false));
    EXPECT_EQ("", in.readString(&source));
    // The source must not have been consumed by the call above.
    EXPECT_FALSE(source.eof());
    char buffer[4];
    BufferOutputStream out(buffer, 4);
    EXPECT_EQ(-1, out.writezeros(0, 10, false));
    EXPECT_EQ(0, out.seekp(2));
    EXPECT_EQ(0, out.getCounter());
}

TEST(FileInputStreamTest, ReadsFourFourTwoZeroWithEofAfterTheShortRead) {
    TempDir dir;
    dir.writeFile("ten", "0123456789");
    FileInputStream in(FSUtils::openFile(dir / "ten", "rb", true));
    char buffer[4];
    EXPECT_EQ(4, in.read(buffer, 4));
    EXPECT_EQ(4, in.read(buffer, 4));
    EXPECT_FALSE(in.eof());
    // Asking for 4 with 2 left makes the C library run into the end, which is what sets the end
    // flag; the two full reads before it did not.
    EXPECT_EQ(2, in.read(buffer, 4));
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(0, in.read(buffer, 4));
    in.close();
    // Closing twice must be harmless.
    in.close();
}

TEST(FileInputStreamTest, ExactReadLeavesEofUnsetUntilTheNextRead) {
    TempDir dir;
    dir.writeFile("ten", "0123456789");
    FileInputStream in(FSUtils::openFile(dir / "ten", "rb", true));
    char buffer[10];
    EXPECT_EQ(10, in.read(buffer, 10));
    // The ten bytes satisfied the request exactly, so nothing has tried to read past them yet. A
    // loop that tests eof alone would go round once more and get 0.
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(0, in.read(buffer, 10));
    EXPECT_TRUE(in.eof());
}

TEST(FileOutputStreamTest, FullDeviceThrowsOutOfSpaceCode) {
    FILE* full = FSUtils::openFile("/dev/full", "wb", false);
    ASSERT_NE(nullptr, full);
    FileOutputStream out(full);
    // 1 MiB is far more than a stdio buffer holds, so the device's refusal is met inside write
    // itself.
    std::vector<char> big(1 << 20, 'x');
    try {
        out.write(big.data(), static_cast<int>(big.size()));
        FAIL() << "write to /dev/full succeeded";
    } catch (const MsgException& e) {
        EXPECT_EQ(1007, e.getCode());
        EXPECT_STREQ("out of space", e.what());
    }
}

TEST(FileOutputStreamTest, BufferedBytesReportOutOfSpaceOnFlush) {
    FILE* full = FSUtils::openFile("/dev/full", "wb", false);
    ASSERT_NE(nullptr, full);
    FileOutputStream out(full);
    char few[] = "abc";
    // Three bytes only reach the C library's buffer, so this write succeeds and the full device is
    // noticed at the flush.
    out.write(few, 3);
    try {
        out.flush();
        FAIL() << "flush to /dev/full succeeded";
    } catch (const MsgException& e) {
        EXPECT_EQ(1007, e.getCode());
    }
}

// A write of a file restored with its holes, as a layout of 4 KiB blocks
// (D data, Z zeros, d a data tail shorter than a block, z a zero tail).
struct HoleLayout {
    const char* blocks;
    // Unbroken stretches of data, each of which should cost one write; a short data tail belongs
    // to the run before it.
    int dataRuns;
};
// GoogleTest finds this by argument lookup and prints the layout's letters; without it a failing
// case would be shown as raw bytes.
void PrintTo(const HoleLayout& layout, std::ostream* out) { *out << layout.blocks; }

class FileOutputStreamHolesTest : public ::testing::TestWithParam<HoleLayout> {
protected:
    static std::string content(const char* blocks) {
        std::string out;
        for (const char* at = blocks; *at; ++at) {
            const size_t size = (*at == 'd' || *at == 'z') ? 100 : 4096;
            out += std::string(size, (*at == 'D' || *at == 'd') ? 'x' : '\0');
        }
        return out;
    }
};

// Counts the writes that reach the file below the C library's buffer.
ssize_t countWrite(void* calls, const char*, size_t size) {
    // The cookie is the address of the test's counter, handed to fopencookie.
    ++*static_cast<int*>(calls);
    // Claims the whole block was taken; a smaller count would look like a short write to the C
    // library.
    return static_cast<ssize_t>(size);
}
// Reports success without moving anything, since the counting half of the test looks at writes and
// not at positions.
int acceptSeek(void*, off64_t*, int) { return 0; }

TEST_P(FileOutputStreamHolesTest, ComesBackWholeWithOneWritePerRunOfData) {
    std::string data = content(GetParam().blocks);
    TempDir dir;
    const std::string path = dir.path() + "/restored";
    {
        FileOutputStream out(FSUtils::openFile(path.c_str(), "wb", false), true);
        out.write(data.data(), static_cast<int>(data.size()));
        out.close();
    }
    std::ifstream in(path, std::ios::binary);
    // The comparison covers the length as well: ZZZZ must come back as 16384 zero bytes although
    // no data was written for it.
    EXPECT_EQ(data, std::string(std::istreambuf_iterator<char>(in), {}));

    int calls = 0;
    cookie_io_functions_t io{nullptr, countWrite, acceptSeek, nullptr};
    FILE* counted = fopencookie(&calls, "w", io);
    ASSERT_NE(nullptr, counted);
    // Unbuffered, so stdio neither merges small writes nor holds them back and the count reflects
    // what the stream asked for. It has to be set before the first write.
    setvbuf(counted, nullptr, _IONBF, 0);
    {
        FileOutputStream out(counted, true);
        out.write(data.data(), static_cast<int>(data.size()));
    }
    // Read after the inner scope has destroyed the stream, so writes made while it finishes are
    // counted too.
    EXPECT_EQ(GetParam().dataRuns, calls);
}

// In DDZZZDDd the first two blocks are one run and DDd the other, the 100-byte tail included,
// hence 2. ZZZZ holds no data and needs no write at all.
INSTANTIATE_TEST_SUITE_P(Layouts, FileOutputStreamHolesTest,
                         ::testing::Values(HoleLayout{"DDDDDDDDDDDDDDDD", 1}, HoleLayout{"ZZZZ", 0},
                                           HoleLayout{"DDZZZDDd", 2}, HoleLayout{"ZZDDDz", 1},
                                           HoleLayout{"DZDZD", 3}, HoleLayout{"ZZZd", 1},
                                           HoleLayout{"DDZZ", 1}));

// Chunks placed at their positions in the order their replies came: the
// file has every byte where it belongs and its whole length, whichever
// piece ends it.
TEST(FileOutputStreamHolesTest, PiecesPlacedOutOfOrderComeBackWhole) {
    struct Piece {
        long long position;
        char fill;
        int size;
    };
    // The last case is the delicate one: c at 8192 makes the file 8202 bytes long, then zeros fill
    // 100 to 8192. Finishing on a hole must not cut the file to 8192. The second case is the
    // opposite, where trailing zeros have to extend it to 8192.
    const std::vector<std::vector<Piece>> cases = {
        {{4096, 'x', 4096}, {0, '\0', 4096}},
        {{0, 'x', 4096}, {4096, '\0', 4096}},
        {{4096, '\0', 4096}, {0, 'x', 4096}},
        {{0, 'a', 100}, {100, 'b', 50}, {8192, '\0', 4096}, {150, 'c', 10}},
        {{0, 'a', 100}, {8192, 'c', 10}, {100, '\0', 8092}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::string expected;
        TempDir dir;
        const std::string path = dir.path() + "/restored";
        FileOutputStream out(FSUtils::openFile(path.c_str(), "wb", false), true);
        for (const Piece& piece : cases[i]) {
            std::string bytes(static_cast<size_t>(piece.size), piece.fill);
            const size_t end = static_cast<size_t>(piece.position) + bytes.size();
            // The model file only grows, with zeros in the gap, as a file does when written beyond
            // its end; a piece placed earlier leaves the length alone.
            if (expected.size() < end) expected.resize(end, '\0');
            expected.replace(static_cast<size_t>(piece.position), bytes.size(), bytes);
            ASSERT_EQ(0, out.seekp(piece.position));
            out.write(bytes.data(), piece.size);
        }
        out.close();
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(expected, std::string(std::istreambuf_iterator<char>(in), {}));
    }
}

TEST(UnBufferedFileInputStreamTest, DescriptorZeroIsAValidStream) {
    TempDir dir;
    dir.writeFile("data", "hello");
    int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    // An open takes the lowest free descriptor, so freeing 0 makes the stream receive it; a check
    // that treats 0 as no file would fail here.
    ASSERT_EQ(0, close(0));
    UnBufferedFileInputStream* in = UnBufferedFileInputStream::getNewStream(dir / "data");
    // The file took the lowest free descriptor, 0.
    bool gotStream = in != nullptr;
    char buffer[8] = {};
    int got = in ? in->read(buffer, 8) : -1;
    delete in;
    // Deleting the stream closed descriptor 0 again, so dup2 restores stdin.
    int closedAgain = fcntl(0, F_GETFD);
    dup2(savedStdin, 0);
    close(savedStdin);
    // The checks wait until standard input is back, because a fatal one in between would leave the
    // rest of the process without it.
    EXPECT_TRUE(gotStream);
    EXPECT_EQ(5, got);
    EXPECT_EQ(-1, closedAgain);
    EXPECT_EQ(nullptr, UnBufferedFileInputStream::getNewStream(dir / "missing"));
}

TEST(UnBufferedFileInputStreamTest, SeekAnswersZeroAlsoBeyondTwoGiB) {
    TempDir dir;
    dir.writeFile("data", "hello");
    std::unique_ptr<UnBufferedFileInputStream> in(UnBufferedFileInputStream::getNewStream(dir / "data"));
    ASSERT_NE(nullptr, in);
    char buffer[8] = {};
    EXPECT_EQ(0, in->seekg(3));
    EXPECT_EQ(2, in->read(buffer, 8));
    EXPECT_EQ("lo", std::string(buffer, 2));
    // 3 GiB is 3221225472, above the 2147483647 an int can hold, so the new offset cannot serve as
    // the answer. Seeking past the end is allowed, and the read after it gives 0.
    EXPECT_EQ(0, in->seekg(3LL << 30));
    EXPECT_EQ(0, in->read(buffer, 8));
    EXPECT_EQ(-1, in->seekg(-1));
}

struct LimitCase {
    const char* what;
    // Sizes of the writes, in order, made against a limit of 100 bytes per file.
    std::vector<int> writes;
    std::vector<size_t> fileSizes;  // bare name, .1, .2, ...
};

class LimitSizeFileOutputStreamTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitSizeFileOutputStreamTest, SplitsWithoutSplittingAWrite) {
    const LimitCase& c = GetParam();
    TempDir dir;
    {
        LimitSizeFileOutputStream out(dir.path(), "seed.tar", 100);
        std::vector<char> data(1000, 'd');
        for (int n : c.writes) out.write(data.data(), n);
        out.close();
    }
    for (size_t i = 0; i < c.fileSizes.size(); ++i) {
        std::string name = "seed.tar" + (i == 0 ? std::string() : "." + std::to_string(i));
        struct stat st;
        // Fatal, since st holds nothing usable when stat fails.
        ASSERT_EQ(0, stat((dir / name).c_str(), &st)) << c.what << " " << name;
        EXPECT_EQ(c.fileSizes[i], static_cast<size_t>(st.st_size)) << c.what << " " << name;
        EXPECT_EQ(0644u, fstest::modeOf(dir / name) & 0777);
    }
    // The name after the last expected one must be absent: with two sizes listed, seed.tar.2 may
    // not exist.
    std::string next = dir / ("seed.tar." + std::to_string(c.fileSizes.size()));
    EXPECT_NE(0, access(next.c_str(), F_OK)) << c.what;
}

// 60 + 40 fills the first file exactly and the next byte opens .1. 60 + 50 would be 110, so the 50
// moves over whole. A write of 150 fits nowhere and gets a file of its own, leaving the first one
// empty; after it even an empty write starts .2.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitSizeFileOutputStreamTest,
    ::testing::Values(LimitCase{"exact fill", {60, 40, 1}, {100, 1}},
                      LimitCase{"does not fit", {60, 50}, {60, 50}},
                      LimitCase{"too large alone", {150}, {0, 150}},
                      LimitCase{"after oversize even empty", {150, 0}, {0, 150, 0}}));

TEST(LimitSizeFileOutputStreamTest, UnopenableFolderThrows) {
    try {
        LimitSizeFileOutputStream out("/nonexistent-folder-h10", "x", 10);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ("Failed to open output file /nonexistent-folder-h10/x", e.what());
    }
}
