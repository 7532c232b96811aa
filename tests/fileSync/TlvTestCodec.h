#pragma once
// The transfer messages as the portal side of the unit tests writes and
// reads them, written from the wire format rather than through the agent's
// TLV streams: a type byte, segments of a u16 length and that many bytes,
// an empty segment at the end; tags are such messages inside the data.
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace filesynctest {

inline std::string beBytes(unsigned long long value, int count) {
    std::string out;
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}
inline std::string u16(unsigned value) { return beBytes(value, 2); }
inline std::string u32(unsigned long long value) { return beBytes(value, 4); }

inline std::string segments(const std::string& data) {
    std::string out;
    for (size_t at = 0; at < data.size(); at += 16384) {
        const std::string piece = data.substr(at, 16384);
        out += u16(static_cast<unsigned>(piece.size())) + piece;
    }
    return out + u16(0);
}

inline std::string tlv(int type, const std::string& data) { return std::string(1, static_cast<char>(type)) + segments(data); }

// A reply that is a portal error record.
inline std::string errorRecord(int type, int code, const std::string& text) {
    return std::string(1, static_cast<char>(type)) + u16(0xFFFF) + segments(u16(static_cast<unsigned>(code)) + tlv(208, text));
}

inline std::string gzip(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Reads one message: its type and its data with the segments joined; then
// the fields inside the data, in order.
class TlvCursor {
public:
    explicit TlvCursor(const std::string& message) {
        size_t at = 0;
        mType = readMessage(message, at, mData);
    }
    int type() const { return mType; }
    const std::string& data() const { return mData; }
    bool atEnd() const { return mAt >= mData.size(); }
    std::string rest() const { return mData.substr(mAt); }

    std::string raw(size_t n) {
        if (mAt + n > mData.size()) throw std::runtime_error("message data ended");
        std::string out = mData.substr(mAt, n);
        mAt += n;
        return out;
    }
    unsigned long long number(int bytes) {
        const std::string b = raw(static_cast<size_t>(bytes));
        unsigned long long v = 0;
        for (unsigned char c : b) v = (v << 8) | c;
        return v;
    }
    unsigned u16() { return static_cast<unsigned>(number(2)); }
    unsigned long long u32() { return number(4); }
    unsigned long long u64() { return number(8); }
    // The next nested message: its type and data.
    std::pair<int, std::string> tag() {
        std::string content;
        const int type = readMessage(mData, mAt, content);
        return {type, content};
    }

private:
    static int readMessage(const std::string& bytes, size_t& at, std::string& content) {
        if (at >= bytes.size()) throw std::runtime_error("no message");
        const int type = static_cast<unsigned char>(bytes[at++]);
        for (;;) {
            if (at + 2 > bytes.size()) throw std::runtime_error("segment length cut");
            const size_t length = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
            at += 2;
            if (length == 0) return type;
            if (at + length > bytes.size()) throw std::runtime_error("segment cut");
            content += bytes.substr(at, length);
            at += length;
        }
    }

    int mType = 0;
    std::string mData;
    size_t mAt = 0;
};

}  // namespace filesynctest
