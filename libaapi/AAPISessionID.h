#pragma once
// The 16-byte id that names an API session on the wire; all zero means none.
// An id is a bearer credential: traces show traceDigest(), never toStr().
// A plain value.
#include <cstring>
#include <string>

class AAPISessionID {
public:
    AAPISessionID() { memset(mBytes, 0, sizeof mBytes); }
    explicit AAPISessionID(const void* bytes) { memcpy(mBytes, bytes, sizeof mBytes); }

    // Changes the id only when all 16 byte values were read.
    bool fromStr(const std::string& text);
    std::string toStr() const;
    void toBuf(void* out) const { memcpy(out, mBytes, sizeof mBytes); }
    const unsigned char* bytes() const { return mBytes; }
    bool isNull() const;
    // Eight hex digits of the id's SHA-1: enough to tell ids apart in a
    // trace, useless for presenting one.
    std::string traceDigest() const;

    bool operator<(const AAPISessionID& other) const { return memcmp(mBytes, other.mBytes, sizeof mBytes) < 0; }
    bool operator==(const AAPISessionID& other) const { return memcmp(mBytes, other.mBytes, sizeof mBytes) == 0; }
    bool operator!=(const AAPISessionID& other) const { return !(*this == other); }

    static AAPISessionID generate();

    static constexpr int kLen = 16;

private:
    unsigned char mBytes[kLen];
};
