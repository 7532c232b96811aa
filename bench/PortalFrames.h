#pragma once
// The portal's side of the Kolp frames, as the benchmarks' in-process
// portals read requests and write whole replies.
#include "common/InputStream.h"
#include "common/OutputStream.h"
#include "fileSync/TLVInputStream.h"

#include <algorithm>
#include <string>
#include <vector>

namespace portalframes {

constexpr int kRequestOpen = 4;
constexpr int kReplyOpen = 5;
constexpr int kRequestData = 6;
constexpr int kReplyData = 7;
constexpr int kMaxFrame = 0xFFFF;

struct Frame {
    int type = 0;
    int seq = 0;
    int length = 0;
};

inline bool readExactly(InputStream& in, char* buffer, int length) {
    for (int done = 0; done < length;) {
        const int n = in.read(buffer + done, length - done);
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// The next frame, its body in body (kMaxFrame bytes); false at the end of
// the stream.
inline bool readFrame(InputStream& in, Frame& frame, std::vector<char>& body) {
    char header[6];
    if (!readExactly(in, header, 6)) return false;
    frame.type = TLVInputStream::convertToShort(header) & 0xFFFF;
    frame.seq = TLVInputStream::convertToShort(header + 2) & 0xFFFF;
    frame.length = TLVInputStream::convertToShort(header + 4) & 0xFFFF;
    return readExactly(in, body.data(), frame.length);
}

inline void putFrame(OutputStream& out, int type, int seq, const char* body, int length) {
    char header[6] = {static_cast<char>(type >> 8),   static_cast<char>(type),
                      static_cast<char>(seq >> 8),    static_cast<char>(seq),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    out.write(header, 6);
    if (length > 0) out.write(const_cast<char*>(body), length);
}

// A whole reply: the open frame (status 200), the message in data frames,
// the end frame.
inline void putReply(OutputStream& out, int seq, const std::string& reply) {
    const char replyOpen[4] = {0, static_cast<char>(200), 0, 0};
    putFrame(out, kReplyOpen, seq, replyOpen, 4);
    for (size_t at = 0; at < reply.size(); at += kMaxFrame)
        putFrame(out, kReplyData, seq, reply.data() + at, static_cast<int>(std::min<size_t>(kMaxFrame, reply.size() - at)));
    putFrame(out, kReplyData, seq, nullptr, 0);
    out.flush();
}

}  // namespace portalframes
