#pragma once
// The firmware image format: a ustar archive of images, each three members
// (a text "header", the payload named after the image type, a text
// "trailer" whose "MD5=" line sums header and payload). The parser walks
// the stream once through FirmTar, fills one record per image with its
// members' stream offsets and checks the MD5. Plain functions over plain
// records; never throws. Any thread.
#include "agent/reports/FirmTar.h"

#include <cstdint>

struct zovra_image_t {
    int32_t image_type;  // zovra_firm_get_image_type; 0 for a word outside the table
    int32_t arch;
    int32_t board;
    unsigned char initrd;
    char version[128];
    char date[128];
    char kernel_cmd[128];
    char module[128];
    uint32_t run_address;
    uint64_t image_offset;
    uint64_t image_size;
    uint64_t header_offset;
    uint64_t header_size;
    uint64_t trailer_offset;
    uint64_t trailer_size;
    uint64_t firm_offset;  // the header member's tar header block
    uint64_t firm_size;    // up to the end of the trailer's last block
    char md5[33];
    char guid[39];
    int32_t status;  // ZOVRA_FIRM_ codes
};

enum {
    ZOVRA_FIRM_OK = 0,
    ZOVRA_FIRM_UNRECOGNIZED = -1,
    ZOVRA_FIRM_BAD_MD5 = -2,
    ZOVRA_FIRM_BAD_SIGN = -3,
    ZOVRA_FIRM_IO_FAILURE = -4,
    ZOVRA_FIRM_INTERNAL = -5,
};

enum { ZOVRA_IMAGE_SETUP_DMG = 11 };

// Member names by the index of the member the parser expects: 0 header, 1 to
// 7 payloads, 8 trailer.
extern const char known_file_name_arr[9][32];

// At most max images into images; the number of records written, counting
// a last one that carries a failure status. max <= 0 reads nothing.
int zovra_firm_parse_stream_firmware(zovra_image_t* images, int max, zovra_firm_read_fn read, void* user);
int zovra_firm_parse_stream_firmware1(zovra_image_t* images, zovra_firm_read_fn read, void* user);

const char* zovra_firm_get_err_str(int code);
int zovra_firm_get_image_type(const char* word);
const char* zovra_firm_get_image_type_str(int number);
int zovra_firm_get_arch(const char* word);
const char* zovra_firm_get_arch_str(int number);
int zovra_firm_get_board(const char* word);
const char* zovra_firm_get_board_str(int number);

// One record on standard output, for diagnostics.
void zovra_firm_dump_image(const zovra_image_t* image);
