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

// A response header frame: status, content type, a zero byte, then each
// extension as type 0, its length and its text.
inline std::string responseHeader(unsigned seq, unsigned status, unsigned contentType = 0,
                                  const std::vector<std::string>& extensions = {}) {
    unsigned char fixed[4];
    AAPIConnWire::putU16(fixed, status);
    fixed[2] = static_cast<unsigned char>(contentType);
    fixed[3] = 0;
    std::string payload(reinterpret_cast<char*>(fixed), 4);
    for (const std::string& line : extensions) {
        unsigned char head[4];
        AAPIConnWire::putU16(head, 0);
        AAPIConnWire::putU16(head + 2, static_cast<unsigned>(line.size()));
        payload += std::string(reinterpret_cast<char*>(head), 4) + line;
    }
    return frame(1, seq, payload);
}

// The body frames of a response, then its end frame.
inline std::string responseBody(unsigned seq, const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& piece : pieces) out += frame(3, seq, piece);
    return out + frame(3, seq, "");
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
