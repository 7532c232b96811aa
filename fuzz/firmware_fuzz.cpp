// The firmware image parser over an uploaded file's bytes, read from memory
// in the pieces a read callback may deliver. Whatever the input, the count
// stays within the asked maximum, every returned record before the last is
// complete, and the offsets of a complete record lie inside the input.
#include "agent/reports/FirmImage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int readMemory(void* user, void* buffer, int length) {
    auto* m = static_cast<Memory*>(user);
    const size_t n = std::min(static_cast<size_t>(length), m->size - m->pos);
    std::memcpy(buffer, m->data + m->pos, n);
    m->pos += n;
    return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int kMax = 2;
    zovra_image_t images[kMax];
    Memory memory{data, size, 0};
    const int count = zovra_firm_parse_stream_firmware(images, kMax, &readMemory, &memory);
    if (count < 1 || count > kMax) abort();
    for (int i = 0; i < count; ++i) {
        const zovra_image_t& image = images[i];
        if (i < count - 1 && image.status != ZOVRA_FIRM_OK) abort();
        if (image.status != ZOVRA_FIRM_OK) continue;
        if (image.firm_offset + image.firm_size > size) abort();
        if (image.image_offset + image.image_size > size) abort();
        if (std::strlen(image.md5) != 32 || image.image_type < 1 || image.image_type > 11) abort();
        zovra_firm_get_arch_str(image.arch);
    }
    return 0;
}
