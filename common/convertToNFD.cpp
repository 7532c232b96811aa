#include "common/convertToNFD.h"

#include <utf8proc.h>

char* convertToNFD(const char* text, int length) {
    if (!text || length < 0) return nullptr;
    utf8proc_uint8_t* out = nullptr;
    // Stable and decompose only: no composition and no compatibility mapping,
    // so ligatures and full-width forms stay as they are.
    utf8proc_ssize_t rc =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text), length, &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    if (rc < 0) return nullptr;
    return reinterpret_cast<char*>(out);
}
