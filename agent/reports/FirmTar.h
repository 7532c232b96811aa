#pragma once
// A forward-only reader of ustar archives over a read callback, for the
// firmware image parser: it never seeks, pulls whole 512-byte blocks and
// counts them, so every member's data offset in the stream is known without
// a second pass. Plain functions over a plain record; results are 0 or a
// count on success, small negative numbers on failure. Offsets and counts
// are 32-bit: a stream of 4 GiB or more is outside the format. Any thread;
// one reader per thread.
#include <cstdint>

// Delivers up to length bytes to buffer: the count, 0 at the end of the
// stream, negative on failure.
typedef int (*zovra_firm_read_fn)(void* user, void* buffer, int length);

struct tar_t {
    unsigned char block[512];  // the last header read, or a data block read into it
    zovra_firm_read_fn read;   // filled by the caller before tar_open
    void* user;                // the callback's pointer
    uint32_t blocks_read;      // 512-byte blocks taken from the stream so far
    uint32_t blocks_left;      // data blocks of the current member not read yet
};

struct tar_entry_t {
    char name[101];
    uint32_t size;
    uint32_t blocks;
    uint32_t offset;  // stream offset of the member's first data block
    int type;         // the typeflag byte, sign-extended
};

enum {
    TAR_SHORT_READ = -2,
    TAR_EARLY_END = -3,
    TAR_BAD_CHECKSUM = -4,
    TAR_NOT_USTAR = -5,
};

int tar_open(tar_t* reader);
// 1 for a member, 0 at the end of the archive, else a TAR_ failure.
int tar_next_file(tar_t* reader, tar_entry_t* entry);
// Up to n data blocks of the current member into consecutive 512-byte slots
// of buffer (null: the reader's own block); the count read, else a TAR_
// failure (blocks left unchanged).
int tar_read_file_blocks(tar_t* reader, void* buffer, int n);
int tar_close(tar_t* reader);
// The octal value of a header field: leading blanks skipped, then the run of
// octal digits within width, modulo 2^32.
uint32_t get_octal(const char* field, int width);
