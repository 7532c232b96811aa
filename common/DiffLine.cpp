/*
 * Trims the line if asked and hashes the result, so with trimming, lines that differ only in outer
 * blanks hash alike.
 */
#include "common/DiffLine.h"

namespace {
const char kBlanks[] = " \t\r\n";
}

DiffLine::DiffLine(const std::string& text, bool trim) : mText(text), mTrimmed(text) {
    if (trim) {
        size_t first = text.find_first_not_of(kBlanks);
        // A line made only of blanks stays as it is.
        if (first != std::string::npos) {
            size_t last = text.find_last_not_of(kBlanks);
            mTrimmed = text.substr(first, last - first + 1);
        }
    }
    mHash = SimpleHash(mTrimmed);
}

int64_t DiffLine::SimpleHash(const std::string& text) {
    // Unsigned, so that overflow wraps in a defined way; "a" gives 5381 * 33 + 97 = 177670.
    uint64_t hash = 5381;
    for (char c : text) {
        if (c == '\0') break;
        // Bytes from 0x80 up count as negative on every platform: 0xE9 adds -23.
        hash = hash * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return static_cast<int64_t>(hash);
}
