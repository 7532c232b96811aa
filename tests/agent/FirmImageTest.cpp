// The firmware image reader over generated streams: counts and statuses of
// a table of well-formed and damaged images, member offsets checked against
// GNU tar's own block listing, and the tar layer's codes.
#include "agent/reports/FirmImage.h"
#include "tests/agent/FirmStreamBuilder.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using firmtest::Chksum;
using firmtest::FirmStreamBuilder;
using firmtest::md5Hex;
using firmtest::setupHeader;

// An in-memory source for both the image parser and the tar layer. They take a function pointer
// and a user pointer, so read is static and gets its object back from user.
struct MemStream {
    std::string bytes;
    size_t pos = 0;
    static int read(void* user, void* buffer, int length) {
        auto* s = static_cast<MemStream*>(user);
        // Near the end the count falls short and then becomes 0: with 100 bytes left, a request
        // for 512 returns 100 and the next one 0. As pos never passes the size, the subtraction
        // cannot wrap.
        const size_t n = std::min(static_cast<size_t>(length), s->bytes.size() - s->pos);
        std::memcpy(buffer, s->bytes.data() + s->pos, n);
        s->pos += n;
        return static_cast<int>(n);
    }
};

struct Parsed {
    // The parser's return value. Only the first count records carry a result; the vector has two
    // whatever happens.
    int count;
    std::vector<zovra_image_t> images;
};

// max must not exceed 2, the number of records allocated here for the parser to fill.
Parsed parse(const std::string& bytes, int max = 2) {
    MemStream stream{bytes};
    Parsed out{0, std::vector<zovra_image_t>(2)};
    out.count = zovra_firm_parse_stream_firmware(out.images.data(), max, &MemStream::read, &stream);
    return out;
}

// Failed images are counted as well, so {0, -1} means that two records were reported, the second
// of them an error.
std::vector<int> statuses(const Parsed& p) {
    std::vector<int> s;
    for (int i = 0; i < p.count; ++i) s.push_back(p.images[i].status);
    return s;
}

// The total includes the newline: line("pad=", 10) gives "pad=", five x and the newline.
// totalLength must be at least the key's size plus one, or the unsigned subtraction wraps.
std::string line(const std::string& key, size_t totalLength) { return key + std::string(totalLength - key.size() - 1, 'x') + "\n"; }

// A header text of exactly length bytes.
std::string setupHeaderOf(size_t length) {
    // The default header text has 119 bytes, so a length of 2048 adds a pad line of 1929 bytes.
    const std::string base = setupHeader();
    return base + line("pad=", length - base.size());
}

std::string trailerOf(const std::string& md5, size_t length) {
    // The MD5 line takes 4 + 32 + 1 = 37 bytes, which leaves 987 for the note line of a 1024-byte
    // trailer.
    const std::string first = "MD5=" + md5 + "\n";
    return first + line("note=", length - first.size());
}

// The sum covers the header text followed directly by the payload, without the tar headers or the
// zero padding between them.
std::string imageWithTrailer(size_t trailerLength) {
    const std::string header = setupHeader();
    return FirmStreamBuilder()
        .member("header", header)
        .member("romdisk", "payload")
        .member("trailer", trailerOf(md5Hex(header + "payload"), trailerLength))
        .end()
        .bytes();
}

struct Case {
    const char* what;
    std::string stream;
    int max;
    // One status per reported image, so the length of this list checks the count too.
    std::vector<int> expected;
};

// Status 0 is a good image, -2 a wrong MD5, and -1 what the malformed streams get. Limits come in
// pairs, such as 2048 and 2049 bytes of header. A good image without two zero blocks after it
// gives {0, -1} because max 2 makes the parser look for another; a max of 1 stops before that.
std::vector<Case> cases() {
    // In the cut stream the tar header, the block of header text and the payload's tar header make
    // three blocks, so 512 * 3 + 100 bytes end 100 bytes into the payload. In the row with two MD5
    // lines the first is wrong and the second right, so the later one decides, and the "tail"
    // after its 32 digits does no harm.
    const std::string setup = setupHeader();
    // Has no board, date or guid line and is still accepted. In the row where the second image has
    // a bad MD5, this first one keeps its status 0.
    const std::string kernelHeader = "image_type=kernel\narch=OSxX86\nversion=1.0\n";
    return {
        {"one image", FirmStreamBuilder().image(setup, "romdisk", "payload bytes").end().bytes(), 2, {0}},
        {"two zero blocks only", FirmStreamBuilder().end().bytes(), 2, {-1}},
        {"no end blocks", FirmStreamBuilder().image(setup, "romdisk", "p").bytes(), 2, {0, -1}},
        {"max 1 of two", FirmStreamBuilder().image(setup, "romdisk", "a").image(setup, "romdisk", "b", "0").end().bytes(),
         1, {0}},
        {"second image bad MD5",
         FirmStreamBuilder().image(kernelHeader, "kernel", "k").image(setup, "romdisk", "b", md5Hex("other")).end().bytes(),
         2, {0, -2}},
        {"upper-case MD5",
         FirmStreamBuilder().image(setup, "romdisk", "p", StringUtils::toUpper(md5Hex(setup + "p"))).end().bytes(), 2,
         {-2}},
        {"header of 2048 bytes", FirmStreamBuilder().image(setupHeaderOf(2048), "romdisk", "p").end().bytes(), 2, {0}},
        {"header of 2049 bytes", FirmStreamBuilder().image(setupHeaderOf(2049), "romdisk", "p").end().bytes(), 2, {-1}},
        {"trailer of 1024 bytes", imageWithTrailer(1024), 2, {0}},
        {"trailer of 1025 bytes", imageWithTrailer(1025), 2, {-1}},
        {"first header line empty", FirmStreamBuilder().image("\n" + setup, "romdisk", "p").end().bytes(), 2, {-1}},
        {"type with a CR", FirmStreamBuilder().image("image_type=setup.dmg\r\n", "romdisk", "p").end().bytes(), 2, {-1}},
        {"setup payload named kernel", FirmStreamBuilder().image(setup, "kernel", "p").end().bytes(), 2, {-1}},
        {"payload before header", FirmStreamBuilder().member("romdisk", "p").end().bytes(), 2, {-1}},
        {"chksum with leading blanks",
         FirmStreamBuilder().member("header", setup, Chksum::LeadingBlanks).member("romdisk", "p")
             .member("trailer", "MD5=" + md5Hex(setup + "p") + "\n").end().bytes(),
         2, {0}},
        {"chksum ending in a NUL",
         FirmStreamBuilder().member("header", setup, Chksum::EndsInNul).member("romdisk", "p")
             .member("trailer", "MD5=" + md5Hex(setup + "p") + "\n").end().bytes(),
         2, {0}},
        {"wrong chksum", FirmStreamBuilder().member("header", setup, Chksum::Wrong).end().bytes(), 2, {-1}},
        {"lone zero block before a header", FirmStreamBuilder().zeroBlock().image(setup, "romdisk", "p").end().bytes(), 2,
         {0}},
        {"lone zero block at the end", FirmStreamBuilder().image(setup, "romdisk", "p").zeroBlock().bytes(), 2, {0, -1}},
        {"directory typeflag", FirmStreamBuilder().member("header", setup, Chksum::Standard, '5').member("romdisk", "p")
                                   .member("trailer", "MD5=" + md5Hex(setup + "p") + "\n").end().bytes(),
         2, {0}},
        {"last MD5 line counts",
         FirmStreamBuilder().image(setup, "romdisk", "p", md5Hex("x"), "MD5=" + md5Hex(setup + "p") + "tail\n").end().bytes(),
         2, {0}},
        {"stream cut inside the payload",
         FirmStreamBuilder().image(setup, "romdisk", std::string(2000, 'p')).bytes().substr(0, 512 * 3 + 100), 2, {-1}},
    };
}

TEST(FirmImageTest, CountsAndStatusesOfGeneratedStreams) {
    for (const Case& c : cases()) {
        const Parsed p = parse(c.stream, c.max);
        EXPECT_EQ(c.expected, statuses(p)) << c.what;
    }
}

TEST(FirmImageTest, OneImageCarriesItsFieldsAndTheOffsetsTarShows) {
    // The value "yes please" is there to show that text after the "yes" does not keep initrd from
    // becoming 1.
    const std::string header = setupHeader("6.2.0.1") + "kernel_cmd=quiet\ninitrd=yes please\nmodule=m\n";
    const std::string payload(3000, 'z');
    const std::string bytes = FirmStreamBuilder().image(header, "romdisk", payload).end().bytes();
    const Parsed p = parse(bytes);
    ASSERT_EQ(1, p.count);
    const zovra_image_t& image = p.images[0];
    EXPECT_EQ(0, image.status);
    EXPECT_EQ(11, image.image_type);
    EXPECT_STREQ("OSxX86", zovra_firm_get_arch_str(image.arch));
    // The number that the header's board=Any line turns into.
    EXPECT_EQ(65535, image.board);
    EXPECT_EQ(1, image.initrd);
    EXPECT_STREQ("6.2.0.1", image.version);
    EXPECT_STREQ("quiet", image.kernel_cmd);
    EXPECT_STREQ("{00000000-0000-0000-0000-000000000001}", image.guid);
    EXPECT_EQ(md5Hex(header + payload), image.md5);
    EXPECT_EQ(header.size(), image.header_size);
    EXPECT_EQ(payload.size(), image.image_size);
    EXPECT_EQ(0u, image.firm_offset);

    TempDir temp;
    temp.writeFile("image.firm", bytes);
    const std::string listing = agenttest::shell("tar -tvR -f '" + (temp / "image.firm") + "' 2>&1");
    std::map<std::string, uint64_t> offsets;
    // A row reads like "block 2: -rw-r--r-- 0/0 3000 2023-11-14 22:13 romdisk"; the first group
    // takes the block number, the second the name. Lines about the closing zero blocks do not
    // match.
    const std::regex row(R"(block (\d+): \S+ \S+ +\d+ \S+ \S+ (\S+))");
    for (std::sregex_iterator it(listing.begin(), listing.end(), row), end; it != end; ++it)
        offsets[(*it)[2]] = (std::stoull((*it)[1]) + 1) * 512;
    ASSERT_EQ(3u, offsets.size()) << listing;
    EXPECT_EQ(offsets["header"], image.header_offset);
    EXPECT_EQ(offsets["romdisk"], image.image_offset);
    EXPECT_EQ(offsets["trailer"], image.trailer_offset);
    // The short trailer fills one block, so the image ends 512 bytes after the trailer's start:
    // 5120 + 512 = 5632. The two zero blocks that end the stream are not part of it.
    EXPECT_EQ(image.trailer_offset + 512, image.firm_size);
}

TEST(FirmImageTest, ASecondImageStartsAtItsOwnHeaderBlock) {
    const std::string kernelHeader = "image_type=kernel\narch=OSxX86\nversion=1.0\n";
    const std::string bytes =
        FirmStreamBuilder().image(kernelHeader, "kernel", std::string(600, 'k')).image(setupHeader(), "romdisk", "s").end().bytes();
    const Parsed p = parse(bytes);
    ASSERT_EQ(2, p.count);
    EXPECT_EQ(1, p.images[0].image_type);
    // The first image starts at 0, so its size is also the second one's offset. Here that is 2
    // blocks for the header member, 3 for the 600-byte payload and 2 for the trailer: 7 * 512 =
    // 3584.
    EXPECT_EQ(p.images[0].firm_size, p.images[1].firm_offset);
    EXPECT_EQ(p.images[1].firm_offset + 512, p.images[1].header_offset);
    EXPECT_EQ(11, p.images[1].image_type);
}

TEST(FirmImageTest, AMaxOfZeroReadsNothing) {
    MemStream stream{FirmStreamBuilder().image(setupHeader(), "romdisk", "p").end().bytes()};
    zovra_image_t image;
    EXPECT_EQ(0, zovra_firm_parse_stream_firmware(&image, 0, &MemStream::read, &stream));
    // An untouched position shows that not even the first block was asked for.
    EXPECT_EQ(0u, stream.pos);
}

TEST(FirmImageTest, TarReaderCodes) {
    struct TarCase {
        const char* what;
        std::string stream;
        // The codes of successive calls: 1 for a member, 0 for a proper end, a negative number for
        // an error.
        std::vector<int> results;
    };
    // The content of member "a" is not read here, so the first row also checks that the next call
    // steps over unread data. A stream that ends between blocks gives -3, one that ends inside a
    // block -2.
    const std::vector<TarCase> tarCases = {
        {"member then end", FirmStreamBuilder().member("a", "x").end().bytes(), {1, 0}},
        {"wrong checksum", FirmStreamBuilder().member("a", "x", Chksum::Wrong).bytes(), {-4}},
        {"lone zero block at the end", FirmStreamBuilder().member("a", "x").zeroBlock().bytes(), {1, -3}},
        {"empty stream", "", {-3}},
        {"short block", std::string(100, 'a'), {-2}},
        {"not ustar", std::string(512, 'a'), {-4}},
    };
    for (const TarCase& c : tarCases) {
        MemStream stream{c.stream};
        tar_t reader{};
        reader.read = &MemStream::read;
        reader.user = &stream;
        tar_open(&reader);
        std::vector<int> results;
        tar_entry_t entry;
        // Starting at 1 enters the loop, and the code that stops it is recorded as well, which
        // lets a row end in 0 or an error.
        for (int rc = 1; rc == 1;) results.push_back(rc = tar_next_file(&reader, &entry));
        EXPECT_EQ(c.results, results) << c.what;
        EXPECT_EQ(0, tar_close(&reader));
    }
}

TEST(FirmImageTest, NotUstarMagic) {
    std::string bytes = FirmStreamBuilder().member("a", "x").end().bytes();
    // Byte 262 is the NUL that closes the magic at 257, so the five letters "ustar" stay intact
    // and the field is still wrong.
    bytes[262] = 'X';
    // The checksum counts its own field, bytes 148 to 155, as eight blanks. It has to be computed
    // anew after the change, or the reader would answer -4 for the checksum before it came to the
    // magic.
    std::memset(&bytes[148], ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(bytes[i]);
    // Writes six digits and a NUL, which leaves the last byte of the field as the blank set above.
    std::snprintf(&bytes[148], 8, "%06o", sum);
    MemStream stream{bytes};
    tar_t reader{};
    reader.read = &MemStream::read;
    reader.user = &stream;
    tar_open(&reader);
    tar_entry_t entry;
    EXPECT_EQ(-5, tar_next_file(&reader, &entry));
}

TEST(FirmImageTest, ReadBlocksIsCutToTheMember) {
    MemStream stream{FirmStreamBuilder().member("a", std::string(1000, 'q')).end().bytes()};
    tar_t reader{};
    reader.read = &MemStream::read;
    reader.user = &stream;
    tar_open(&reader);
    tar_entry_t entry;
    ASSERT_EQ(1, tar_next_file(&reader, &entry));
    // 1000 bytes round up to two blocks, and the offset is that of the content, one block after
    // the member's header.
    EXPECT_EQ(2u, entry.blocks);
    EXPECT_EQ(512u, entry.offset);
    char buffer[512 * 4];
    EXPECT_EQ(2, tar_read_file_blocks(&reader, buffer, 4));
    // Whole blocks are delivered, so the 1024 - 1000 = 24 bytes of zero padding come along with
    // the content.
    EXPECT_EQ(std::string(1000, 'q') + std::string(24, '\0'), std::string(buffer, 1024));
    // Both blocks are used up, so the answer is 0 and the null buffer is not written to.
    EXPECT_EQ(0, tar_read_file_blocks(&reader, nullptr, 1));
    EXPECT_EQ(0, tar_next_file(&reader, &entry));
}

TEST(FirmImageTest, GetOctal) {
    struct OctalCase {
        const char* field;
        int width;
        uint32_t value;
    };
    // Leading blanks are skipped, and reading stops at the first character that is no octal digit
    // or at the width: "12345678" with width 4 gives 01234, and " 7" with width 1 sees just the
    // blank. Values keep their low 32 bits, so 100000000000, which is 2 to the power 33, becomes
    // 0.
    const OctalCase octalCases[] = {
        {"0000644", 8, 0644},     {"  1234 ", 8, 01234}, {"777\0 99", 7, 0777},    {"", 8, 0},
        {"12345678", 4, 01234},   {"    ", 4, 0},        {"9", 1, 0},              {"37777777777", 12, 0xFFFFFFFFu},
        {"100000000000", 12, 0u}, {" 7", 1, 0},
    };
    for (const OctalCase& c : octalCases) EXPECT_EQ(c.value, get_octal(c.field, c.width)) << c.field;
}

TEST(FirmImageTest, TableLookUps) {
    EXPECT_EQ(11, zovra_firm_get_image_type("setup.dmg"));
    // Names are matched with their case, and an unknown name gives 0.
    EXPECT_EQ(0, zovra_firm_get_image_type("setup.DMG"));
    EXPECT_STREQ("preset_configuration", zovra_firm_get_image_type_str(7));
    EXPECT_STREQ("unknown", zovra_firm_get_image_type_str(12));
    EXPECT_EQ(1024, zovra_firm_get_arch("Any"));
    EXPECT_STREQ("unknown", zovra_firm_get_arch_str(12));
    // Going from name to number and back checks both directions without fixing the number here.
    EXPECT_STREQ("Any", zovra_firm_get_board_str(zovra_firm_get_board("Any")));
    EXPECT_STREQ("bad sign", zovra_firm_get_err_str(-3));
    // Codes outside the known range, below it or positive, share one text.
    EXPECT_STREQ("unknown error", zovra_firm_get_err_str(-6));
    EXPECT_STREQ("unknown error", zovra_firm_get_err_str(1));
}

TEST(FirmImageTest, DumpPrintsTheRecord) {
    const Parsed p = parse(FirmStreamBuilder().image(setupHeader(), "romdisk", "p").end().bytes());
    testing::internal::CaptureStdout();
    zovra_firm_dump_image(&p.images[0]);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Type:          setup.dmg\n"));
    EXPECT_NE(std::string::npos, out.find("Arch:          OSxX86\n"));
    // 0x600 is 1536, three blocks: the tar header, the header text and the payload's own tar
    // header.
    EXPECT_NE(std::string::npos, out.find("Image Offset:  0x600\n"));
    EXPECT_NE(std::string::npos, out.find("GUID:          {00000000"));
    EXPECT_EQ(std::string::npos, out.find("Version:"));
    zovra_image_t bad = p.images[0];
    // With a failed status the error line has to be the entire output, so the exact comparison
    // also shows that none of the fields are printed.
    bad.status = -2;
    testing::internal::CaptureStdout();
    zovra_firm_dump_image(&bad);
    EXPECT_EQ("ERROR: bad md5.\n", testing::internal::GetCapturedStdout());
}

}  // namespace
