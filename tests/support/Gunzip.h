#pragma once
// zlib's own gzip reader, independent of the agent's stream code, for tests
// that read back what the agent wrote.
#include <zlib.h>

#include <cstddef>
#include <string>

namespace agenttest {

// Appends the bytes of the gzip member in [data, data + size) to out; false
// unless the input is exactly one member that ends cleanly.
inline bool gunzipMember(const char* data, size_t size, std::string& out) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    char buffer[65536];
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && z.avail_in == 0;
}

inline bool gunzipMember(const std::string& member, std::string& out) {
    return gunzipMember(member.data(), member.size(), out);
}

}  // namespace agenttest
