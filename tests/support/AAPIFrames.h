#pragma once
// Raw AAPI frames for peers that speak the wire by hand: builders for
// request frames and a cutter that splits received bytes into frames.
#include "libaapi/AAPIConnWire.h"

#include <cstring>
#include <string>
#include <vector>

namespace aapitest {

// Frame builders for raw peers.
inline std::string frame(unsigned type, unsigned seq, const std::string& payload) {
    unsigned char hdr[6];
    AAPIConnWire::writeHdr(hdr, type, seq, static_cast<unsigned>(payload.size()));
    return std::string(reinterpret_cast<char*>(hdr), 6) + payload;
}

inline std::string reqHdrPayload(int method, const std::string& uri, const unsigned char* sid = nullptr,
                                 int uriLenField = -1) {
    std::string p(20, '\0');
    p[0] = static_cast<char>(method);
    if (sid) memcpy(&p[2], sid, 16);
    unsigned n = uriLenField >= 0 ? static_cast<unsigned>(uriLenField) : static_cast<unsigned>(uri.size());
    p[18] = static_cast<char>(n >> 8);
    p[19] = static_cast<char>(n);
    return p + uri;
}

inline std::string wholeRequest(unsigned seq, int method, const std::string& uri, const std::string& body = "") {
    std::string out = frame(0, seq, reqHdrPayload(method, uri));
    if (!body.empty()) out += frame(2, seq, body);
    return out + frame(2, seq, "");
}

// Cuts raw bytes into frames: {type, seq, payload}.
struct RawFrame {
    unsigned type;
    unsigned seq;
    std::string payload;
};
inline std::vector<RawFrame> parseFrames(const std::string& bytes) {
    std::vector<RawFrame> out;
    size_t at = 0;
    while (at + 6 <= bytes.size()) {
        auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        unsigned len = AAPIConnWire::getU16(p + 4);
        if (at + 6 + len > bytes.size()) break;
        out.push_back({AAPIConnWire::getU16(p), AAPIConnWire::getU16(p + 2), bytes.substr(at + 6, len)});
        at += 6 + len;
    }
    return out;
}

}  // namespace aapitest
