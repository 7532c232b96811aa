/*
 * Checks a stream of firmware images in one forward pass and describes each in a zovra_image_t.
 * StreamParser takes members from the tar reader and tracks which one must come next: a header,
 * whose image type decides the payload's name, then that payload, then a trailer, then perhaps
 * another header. Header and payload content goes through one digest as the blocks arrive, and the
 * trailer's MD5 line is compared with the result. The first failure ends the walk and becomes the
 * status of the image being read. The lookup functions and the dump share the word tables.
 */
#include "agent/reports/FirmImage.h"

#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/MD5Stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// The order matters: payloadIndex, kHeader and kTrailer are indexes into this array, and 1 to 7
// are also the image type numbers of those payloads.
const char known_file_name_arr[9][32] = {"header",      "kernel",          "romdisk",     "bootcode",   "module.bin",
                                         "bootcode_script", "certificate", "preset_conf", "trailer"};

namespace {

struct Word {
    int number;
    const char* word;
};

// Numbers start at 1 because numberOf returns 0 for a word it does not find. A new type also needs
// a place in payloadIndex and in the range test of readHeader.
constexpr Word kImageTypes[] = {
    {1, "kernel"},      {2, "romdisk"},     {3, "bootcode"},    {4, "module"},
    {5, "bootcode_script"}, {6, "certificate"}, {7, "preset_configuration"}, {8, "dummy"},
    {9, "setup_msi"},   {10, "setup.sh"},   {11, "setup.dmg"},
};

constexpr Word kArchs[] = {
    {1, "VBox"},       {2, "Orion"},     {3, "Kirkwood"}, {4, "Atom"},  {5, "Celeron"}, {6, "X86"},
    {7, "Octeon"},     {8, "WindowsX86"}, {9, "LinuxX86"}, {10, "OSxX86"}, {11, "ARM"},   {1024, "Any"},
};

// The high byte groups a hardware family; the agent never tests the board.
constexpr Word kBoards[] = {
    {0x0101, "VBoxVM"}, {0x0601, "X86PC"}, {0x0901, "LinuxPC"}, {0x0A01, "Mac"}, {0xFFFF, "Any"},
};

// Indexed by the negated status code, so the order follows the ZOVRA_FIRM_ values: -2 picks entry
// 2, "bad md5".
constexpr const char* kStatusTexts[] = {"OK", "unrecognize image", "bad md5", "bad sign", "IO failoure",
                                        "internal error"};

constexpr int kBlock = 512;
// The texts are read into fixed stack buffers, hence the limits: 2048 bytes for a header, 1024 for
// a trailer.
constexpr uint32_t kHeaderBlocks = 4;
constexpr uint32_t kTrailerBlocks = 2;
constexpr int kHeader = 0;
constexpr int kTrailer = 8;

template <size_t N>
int numberOf(const Word (&table)[N], const char* word) {
    // The match is exact, so a word followed by a blank or a carriage return gives 0.
    for (const Word& w : table)
        if (std::strcmp(w.word, word) == 0) return w.number;
    return 0;
}

template <size_t N>
const char* wordOf(const Word (&table)[N], int number) {
    for (const Word& w : table)
        if (w.number == number) return w.word;
    return "unknown";
}

// The payload member's index in known_file_name_arr for a type in 1..11.
int payloadIndex(int type) {
    // Types 8 to 11 have no member name of their own and travel as "romdisk", index 2.
    if (type == 1) return 1;
    if (type <= 7) return type;
    return 2;
}

template <size_t N>
void copyCut(char (&to)[N], const char* from) {
    // strncpy writes no terminator when the source fills the space, so the last byte is set by
    // hand: a 128-byte field keeps at most 127 characters.
    std::strncpy(to, from, N - 1);
    to[N - 1] = 0;
}

// Turns the text's LFs (before its first NUL) into NULs; then calls line for
// each line until an empty one.
template <class F>
void walkLines(char* text, F line) {
    for (char* p = text; *p; ++p)
        if (*p == '\n') *p = 0;
    for (char* p = text; *p; p += std::strlen(p) + 1) line(p);
}

bool startsWith(const char* line, const char* key, const char*& rest) {
    const size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0) return false;
    rest = line + n;
    return true;
}

void applyHeaderLine(zovra_image_t& image, const char* line) {
    const char* rest = nullptr;
    // Lines with other keys are ignored, and a repeated key overwrites the earlier value. An
    // unknown arch or board is stored as 0 and does not fail the image; only image_type is tested
    // afterwards.
    if (startsWith(line, "image_type=", rest)) image.image_type = zovra_firm_get_image_type(rest);
    else if (startsWith(line, "arch=", rest)) image.arch = zovra_firm_get_arch(rest);
    else if (startsWith(line, "board=", rest)) image.board = zovra_firm_get_board(rest);
    else if (startsWith(line, "version=", rest)) copyCut(image.version, rest);
    else if (startsWith(line, "date=", rest)) copyCut(image.date, rest);
    else if (startsWith(line, "module=", rest)) copyCut(image.module, rest);
    else if (startsWith(line, "kernel_cmd=", rest)) copyCut(image.kernel_cmd, rest);
    else if (startsWith(line, "initrd=", rest)) image.initrd = std::strncmp(rest, "yes", 3) == 0 ? 1 : 0;
    else if (startsWith(line, "guid=", rest)) copyCut(image.guid, rest);
}

// The MD5 of one image's header and payload, fed block by block.
class ImageDigest {
public:
    void start() { mStream.init(nullptr); }
    // Adds the part of a member's block that belongs to its content.
    void addBlock(char* block, uint32_t& unsummed) {
        // The padding of the last block must stay out of the sum: a member of 700 bytes adds 512,
        // then 188. The caller's unsummed carries the remainder from block to block.
        const uint32_t n = std::min<uint32_t>(kBlock, unsummed);
        unsummed -= n;
        mStream.write(block, static_cast<int>(n));
    }
    std::string hex() {
        mStream.close();
        return StringUtils::hexEncode(reinterpret_cast<const char*>(mStream.getDigest()), MD5Stream::kDigestLength);
    }

private:
    MD5Stream mStream;
};

class StreamParser {
public:
    StreamParser(zovra_image_t* images, int max, zovra_firm_read_fn read, void* user)
        : mImages(images), mMax(max) {
        mTar.read = read;
        mTar.user = user;
    }

    int run() {
        try {
            // mCount moves on only after the digest has matched, so an exception marks the image
            // being read and not a finished one.
            return walk();
        } catch (const Exception&) {
            // The digest failed: the image cannot be checked.
            return fail(ZOVRA_FIRM_UNRECOGNIZED);
        }
    }

private:
    int walk() {
        tar_open(&mTar);
        for (;;) {
            tar_entry_t entry;
            const int rc = tar_next_file(&mTar, &entry);
            if (rc < 0) return fail(ZOVRA_FIRM_UNRECOGNIZED);
            // The archive may end only between images. mComplete also starts as false, so an
            // archive without members is a failure, not zero images.
            if (rc == 0) return mComplete ? mCount : fail(ZOVRA_FIRM_UNRECOGNIZED);
            if (std::strcmp(entry.name, known_file_name_arr[mExpected]) != 0) return fail(ZOVRA_FIRM_UNRECOGNIZED);
            bool more = true;
            const int status = mExpected == kHeader    ? readHeader(entry)
                               : mExpected == kTrailer ? readTrailer(entry, more)
                                                       : readPayload(entry);
            if (status != ZOVRA_FIRM_OK) return fail(status);
            if (!more) return mCount;
        }
    }

    zovra_image_t& current() { return mImages[mCount]; }

    int fail(int status) {
        // The slot exists because the walk returns as soon as mCount reaches mMax. The failed
        // record is counted too: two good images and a bad third give 3.
        current().status = status;
        return mCount + 1;
    }

    int readHeader(const tar_entry_t& entry) {
        zovra_image_t& image = current();
        // Cleared before the first check, so a refused header shows no values from an earlier use,
        // and fields without a line stay zero or empty.
        std::memset(&image, 0, sizeof image);
        mDigest.start();
        // The member's tar header has just been consumed, so the image began one block earlier. If
        // the first image took 8 blocks, blocks_read is now 9 and the offset is 8 * 512 = 4096.
        image.firm_offset = static_cast<uint64_t>(mTar.blocks_read - 1) * kBlock;
        if (entry.blocks > kHeaderBlocks) return ZOVRA_FIRM_UNRECOGNIZED;
        image.header_offset = entry.offset;
        image.header_size = entry.size;
        char text[kHeaderBlocks * kBlock + 1] = {};
        uint32_t unsummed = entry.size;
        for (uint32_t i = 0; i < entry.blocks; ++i) {
            char* block = text + static_cast<size_t>(i) * kBlock;
            if (tar_read_file_blocks(&mTar, block, 1) != 1) return ZOVRA_FIRM_UNRECOGNIZED;
            mDigest.addBlock(block, unsummed);
        }
        walkLines(text, [&image](const char* line) { applyHeaderLine(image, line); });
        // Catches a missing image_type line as well as an unknown word, since both leave 0.
        if (image.image_type < 1 || image.image_type > 11) return ZOVRA_FIRM_UNRECOGNIZED;
        mExpected = payloadIndex(image.image_type);
        mComplete = false;
        return ZOVRA_FIRM_OK;
    }

    int readPayload(const tar_entry_t& entry) {
        zovra_image_t& image = current();
        image.image_offset = entry.offset;
        image.image_size = entry.size;
        uint32_t unsummed = entry.size;
        for (uint32_t i = 0; i < entry.blocks; ++i) {
            // A null buffer puts the block into mTar.block, over the tar header, whose fields
            // entry already holds. The payload is summed without being kept, whatever its size.
            if (tar_read_file_blocks(&mTar, nullptr, 1) != 1) return ZOVRA_FIRM_UNRECOGNIZED;
            mDigest.addBlock(reinterpret_cast<char*>(mTar.block), unsummed);
        }
        mExpected = kTrailer;
        mComplete = false;
        return ZOVRA_FIRM_OK;
    }

    int readTrailer(const tar_entry_t& entry, bool& more) {
        zovra_image_t& image = current();
        if (entry.blocks > kTrailerBlocks) return ZOVRA_FIRM_UNRECOGNIZED;
        image.trailer_offset = entry.offset;
        image.trailer_size = entry.size;
        char text[kTrailerBlocks * kBlock + 1] = {};
        if (entry.blocks > 0 && tar_read_file_blocks(&mTar, text, static_cast<int>(entry.blocks)) !=
                                    static_cast<int>(entry.blocks))
            return ZOVRA_FIRM_UNRECOGNIZED;
        walkLines(text, [&image](const char* line) {
            const char* rest = nullptr;
            if (startsWith(line, "MD5=", rest)) {
                std::memset(image.md5, 0, sizeof image.md5);
                // Takes at most 32 characters, so anything after the digits, such as a carriage
                // return, is dropped.
                std::strncpy(image.md5, rest, sizeof image.md5 - 1);
            }
        });
        // A trailer without an MD5 line fails here too, as md5 is still empty from the memset in
        // readHeader. The comparison is of text, so letter case counts.
        if (mDigest.hex() != image.md5) return ZOVRA_FIRM_BAD_MD5;
        image.status = ZOVRA_FIRM_OK;
        // Tar headers and padding are included: a one-block header, three-block payload and
        // one-block trailer make 2 + 4 + 2 = 8 blocks, 4096 bytes.
        image.firm_size = static_cast<uint64_t>(mTar.blocks_read) * kBlock - image.firm_offset;
        ++mCount;
        mComplete = true;
        mExpected = kHeader;
        // At the limit the walk stops right after the trailer, so the archive's closing blocks are
        // neither read nor required.
        more = mCount < mMax;
        return ZOVRA_FIRM_OK;
    }

    zovra_image_t* mImages;
    int mMax;
    tar_t mTar{};
    ImageDigest mDigest;
    int mCount = 0;
    int mExpected = kHeader;
    bool mComplete = false;
};

}  // namespace

int zovra_firm_parse_stream_firmware(zovra_image_t* images, int max, zovra_firm_read_fn read, void* user) {
    // Needed because fail writes to a slot even when no image was found.
    if (max <= 0) return 0;
    return StreamParser(images, max, read, user).run();
}

int zovra_firm_parse_stream_firmware1(zovra_image_t* images, zovra_firm_read_fn read, void* user) {
    // The result is 1 for a good image and for a failed one alike, so the caller must look at
    // status.
    return zovra_firm_parse_stream_firmware(images, 1, read, user);
}

const char* zovra_firm_get_err_str(int code) {
    if (code > 0 || code < ZOVRA_FIRM_INTERNAL) return "unknown error";
    return kStatusTexts[-code];
}

int zovra_firm_get_image_type(const char* word) { return numberOf(kImageTypes, word); }
const char* zovra_firm_get_image_type_str(int number) { return wordOf(kImageTypes, number); }
int zovra_firm_get_arch(const char* word) { return numberOf(kArchs, word); }
const char* zovra_firm_get_arch_str(int number) { return wordOf(kArchs, number); }
int zovra_firm_get_board(const char* word) { return numberOf(kBoards, word); }
const char* zovra_firm_get_board_str(int number) { return wordOf(kBoards, number); }

void zovra_firm_dump_image(const zovra_image_t* image) {
    // A failed record may be filled only in part, so nothing but its status is printed.
    if (image->status != ZOVRA_FIRM_OK) {
        std::printf("ERROR: %s.\n", zovra_firm_get_err_str(image->status));
        return;
    }
    const int type = image->image_type;
    std::printf("Type:          %s\n", zovra_firm_get_image_type_str(type));
    if (type == 2) std::printf("InitRD:        %s\n", image->initrd ? "Yes" : "No");
    std::printf("Arch:          %s\n", zovra_firm_get_arch_str(image->arch));
    std::printf("Board          %s\n", zovra_firm_get_board_str(image->board));
    std::printf("Date:          %s\n", image->date);
    if (type >= 1 && type <= 4) {
        std::printf("Version:       %s\n", image->version);
        if (type == 4) std::printf("Module name:   %s\n", image->module);
        if (type == 1) {
            std::printf("Run address:   0x%x\n", image->run_address);
            std::printf("Kernel cmd:    %s\n", image->kernel_cmd);
        }
    }
    std::printf("Image Offset:  0x%x\n", static_cast<uint32_t>(image->image_offset));
    std::printf("Image Size:    0x%x\n", static_cast<uint32_t>(image->image_size));
    std::printf("Firm Offset:   0x%x\n", static_cast<uint32_t>(image->firm_offset));
    std::printf("Firm Size:     0x%x\n", static_cast<uint32_t>(image->firm_size));
    std::printf("MD5:           %s\n", image->md5);
    if (image->guid[0]) std::printf("GUID:          %s\n", image->guid);
}
