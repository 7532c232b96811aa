/*
 * Walks an archive one 512-byte block at a time. readBlock is the one place that calls the
 * callback and counts blocks, and member offsets are derived from that count. tar_next_file skips
 * whatever the caller left of the current member, so tar_read_file_blocks may fetch all, some or
 * none of its data.
 */
#include "agent/reports/FirmTar.h"

#include <cstring>

namespace {

constexpr int kBlock = 512;
constexpr int kNameWidth = 100;
constexpr int kSizeAt = 124;
constexpr int kChksumAt = 148;
constexpr int kChksumWidth = 8;
constexpr int kTypeAt = 156;
constexpr int kMagicAt = 257;

// One whole block into to: 0, or a TAR_ failure.
int readBlock(tar_t* reader, void* to) {
    // The callback must fill the block in one call: a delivery of 300 bytes is not continued but
    // ends in TAR_SHORT_READ, as a negative result does.
    const int got = reader->read(reader->user, to, kBlock);
    if (got == 0) return TAR_EARLY_END;
    if (got != kBlock) return TAR_SHORT_READ;
    ++reader->blocks_read;
    return 0;
}

uint32_t headerChecksum(const unsigned char* block) {
    uint32_t sum = 0;
    for (int i = 0; i < kBlock; ++i) sum += block[i];
    for (int i = 0; i < kChksumWidth; ++i) sum -= block[kChksumAt + i];
    return sum + kChksumWidth * ' ';
}

}  // namespace

int tar_open(tar_t* reader) {
    reader->blocks_read = 0;
    reader->blocks_left = 0;
    return 0;
}

int tar_next_file(tar_t* reader, tar_entry_t* entry) {
    // Runs once more than blocks_left: the unread data goes by first, and the last round leaves
    // the next header in block.
    for (uint64_t i = 0; i <= reader->blocks_left; ++i) {
        const int rc = readBlock(reader, reader->block);
        if (rc != 0) return rc;
    }
    reader->blocks_left = 0;

    // Two blocks in a row that start with a zero byte end the archive; after a single one, the
    // second block is taken as a header.
    if (reader->block[0] == 0) {
        int rc = readBlock(reader, reader->block);
        if (rc != 0) return rc;
        if (reader->block[0] == 0) {
            rc = readBlock(reader, reader->block);
            return rc == TAR_SHORT_READ ? rc : 0;
        }
    }

    const char* header = reinterpret_cast<const char*>(reader->block);
    if (headerChecksum(reader->block) != get_octal(header + kChksumAt, kChksumWidth)) return TAR_BAD_CHECKSUM;
    if (std::memcmp(header + kMagicAt, "ustar", 5) != 0 || (header[kMagicAt + 5] != 0 && header[kMagicAt + 5] != ' '))
        return TAR_NOT_USTAR;

    std::memcpy(entry->name, header, kNameWidth);
    entry->name[kNameWidth] = 0;
    entry->size = get_octal(header + kSizeAt, 12);
    // A size field of octal 1001 is 513 bytes, hence (513 + 511) / 512 = 2 blocks. The 64-bit sum
    // cannot wrap.
    entry->blocks = static_cast<uint32_t>((static_cast<uint64_t>(entry->size) + kBlock - 1) / kBlock);
    entry->offset = reader->blocks_read * kBlock;
    entry->type = static_cast<signed char>(header[kTypeAt]);
    reader->blocks_left = entry->blocks;
    return 1;
}

int tar_read_file_blocks(tar_t* reader, void* buffer, int n) {
    if (n < 0) n = 0;
    if (static_cast<uint32_t>(n) > reader->blocks_left) n = static_cast<int>(reader->blocks_left);
    unsigned char* to = static_cast<unsigned char*>(buffer);
    for (int i = 0; i < n; ++i) {
        const int rc = readBlock(reader, to ? to + static_cast<size_t>(i) * kBlock : reader->block);
        if (rc != 0) return rc;
    }
    reader->blocks_left -= static_cast<uint32_t>(n);
    return n;
}

int tar_close(tar_t*) { return 0; }

uint32_t get_octal(const char* field, int width) {
    int i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint32_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + static_cast<uint32_t>(field[i] - '0');
    return value;
}
