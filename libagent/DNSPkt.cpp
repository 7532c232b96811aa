/*
 * Builds and reads DNS messages in place, with each function returning the position where the next
 * piece starts, so that calls can be chained. A lookup runs from DNSBuildQuery to
 * DNSIsResponseToQuery on the reply, whose result is the first position for
 * DNSParseResourceRecord. Names go out through DNSDotFormatToNameSpace, which expects a leading
 * dot, and come back through DNSDecodeDotted, which writes none.
 */
#include "libagent/DNSPkt.h"

#include "common/Dlog.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Labels and pointers both count as steps, so a name whose pointers form a loop ends in failure
// instead of running forever.
constexpr int kMaxNameSteps = 50;
constexpr int kNameBufferSize = 1024;

const unsigned kRcodeRefused = 5;
const char* const kRcodeTexts[] = {"", "DNS format error", "DNS server failure",
                                   "No such domain name", "Unsupported DNS query"};

// Copied with memcpy because fields that follow a name can start at an odd address.
unsigned short read16(const char* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return ntohs(v);
}

uint32_t read32(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return ntohl(v);
}

char* write16(char* p, unsigned short value) {
    uint16_t v = htons(value);
    memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

char* write32(char* p, uint32_t value) {
    uint32_t v = htonl(value);
    memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// A name of the dot convention: empty, or ".label.label" with no empty label.
bool validDotName(const std::string& name) {
    if (name.empty()) return true;
    if (name[0] != '.' || name.back() == '.') return false;
    return name.find("..") == std::string::npos;
}

std::string withoutLeadingDot(const std::string& name) {
    return !name.empty() && name[0] == '.' ? name.substr(1) : name;
}

}  // namespace

// Each dot becomes the length of the label after it, so ".a.bc" turns into 1 a 2 b c 0. The buffer
// needs one byte more than the name. The result points at the closing zero, not past it, so
// callers add 1 to continue; an empty name gives just that zero.
char* DNSDotFormatToNameSpace(std::string name, char* buffer, bool checkLabels) {
    if (!buffer || !validDotName(name)) return nullptr;
    size_t i = 0;
    while (i < name.size()) {
        size_t next = name.find('.', i + 1);
        if (next == std::string::npos) next = name.size();
        size_t labelLength = next - i - 1;
        if (checkLabels && labelLength > DNS_MAX_LABEL) return nullptr;
        buffer[i] = static_cast<char>(labelLength);
        memcpy(buffer + i + 1, name.data() + i + 1, labelLength);
        i = next;
    }
    buffer[name.size()] = 0;
    return buffer + name.size();
}

char* DNSBuildQuery(DNSPkt* packet, unsigned short type, std::string name) {
    // The 5 bytes are the closing zero of the name, the type and the class. For ".a.b" that makes
    // 4 + 5 = 9 data bytes, and a packet length of 21 with the header.
    if (!packet || name.size() + 5 > static_cast<size_t>(DNS_MAX_DATA)) return nullptr;
    uint16_t id;
    // A guessable id lets any host on the path forge the service records.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) return nullptr;
    packet->header.id = id;
    packet->header.flags = htons(DNS_FLAGS_RD);
    packet->header.qdCount = htons(1);
    packet->header.anCount = 0;
    packet->header.nsCount = 0;
    packet->header.arCount = 0;
    char* root = DNSDotFormatToNameSpace(name, packet->data, true);
    if (!root) return nullptr;
    char* p = write16(root + 1, type);
    p = write16(p, DNS_CLASS_IN);
    packet->length = static_cast<int>(p - reinterpret_cast<char*>(packet));
    return p;
}

// Writes the name as "a.bc" and returns the position after it in the record being read, not where
// the last pointer led. Pointers count from packet, so that must be the start of the header. On
// null, text may hold an unfinished name without its closing zero.
char* DNSDecodeDotted(const char* position, char* packet, char* end, char* text, int textSize) {
    if (!position || !packet || !end || !text || textSize <= 0 || end < packet) return nullptr;
    const long maxOffset = end - packet;
    const char* p = position;
    const char* afterFirstPointer = nullptr;
    int written = 0;
    int steps = 0;
    while (true) {
        if (p < packet || p >= end) return nullptr;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == 0) {
            text[written] = 0;
            return const_cast<char*>(afterFirstPointer ? afterFirstPointer : p + 1);
        }
        if (++steps > kMaxNameSteps) {
            DlogFunc(DLOG_DEBUG, "DecodeDotted: found DNS packet with too many DNs");
            return nullptr;
        }
        // Both top bits set mark a pointer whose other 14 bits are an offset: C0 0C leads to 12,
        // the first byte after the header.
        if ((c & 0xC0) == 0xC0) {
            if (p + 1 >= end) return nullptr;
            long offset = ((c & 0x3F) << 8) | static_cast<unsigned char>(p[1]);
            if (offset >= maxOffset) {
                DlogFunc(DLOG_DEBUG,
                         "DecodeDotted: redirected offset is out of scope!!!! (offset:%ld "
                         "max_offset:%ld)",
                         offset, maxOffset);
                return nullptr;
            }
            // Only the first pointer matters for the return value, since the name takes up no
            // bytes of the record beyond it.
            if (!afterFirstPointer) afterFirstPointer = p + 2;
            p = packet + offset;
            continue;
        }
        // Compares against the bytes left, so that no pointer past the end is ever formed.
        if (end - (p + 1) < c) return nullptr;
        int dot = written > 0 ? 1 : 0;
        // Equality fails too, because the closing zero needs a byte: with 3 written, a dot and a
        // 4-letter label make 8 and need a textSize of 9.
        if (written + dot + c >= textSize) {
            DlogFunc(DLOG_DEBUG, "DecodeDotted: decoded len too large!!!! (%d >= %d)",
                     written + dot + c, textSize);
            return nullptr;
        }
        if (dot) text[written++] = '.';
        memcpy(text + written, p + 1, c);
        written += c;
        p += 1 + c;
    }
}

char* DNSParseResourceRecord(char* position, char* packet, char* end, DNSResourceRecord& record) {
    char name[kNameBufferSize];
    char* p = DNSDecodeDotted(position, packet, end, name, sizeof name);
    // The fixed part after the name is type 2, class 2, TTL 4 and data length 2 bytes.
    if (!p || end - p < 10) return nullptr;
    unsigned short type = read16(p);
    // The top bit of the class is a cache-flush flag, so 0x8001 still counts as class IN.
    unsigned short cls = read16(p + 2) & ~DNS_CLASS_CACHE_FLUSH;
    uint32_t ttl = read32(p + 4);
    unsigned short rdLength = read16(p + 8);
    p += 10;
    if (cls != DNS_CLASS_IN) return nullptr;
    record.name = name;
    record.type = type;
    record.ttl = ttl;
    switch (type) {
    case DNS_TYPE_A:
        if (end - p < 4) return nullptr;
        memcpy(&record.address, p, 4);
        return p + 4;
    case DNS_TYPE_PTR:
        p = DNSDecodeDotted(p, packet, end, name, sizeof name);
        if (p) record.ptrName = name;
        return p;
    case DNS_TYPE_MX:
        if (end - p < 2) return nullptr;
        record.preference = read16(p);
        p = DNSDecodeDotted(p + 2, packet, end, name, sizeof name);
        if (p) record.exchange = name;
        return p;
    case DNS_TYPE_SRV:
        if (end - p < 6) return nullptr;
        record.priority = read16(p);
        record.weight = read16(p + 2);
        record.port = read16(p + 4);
        p = DNSDecodeDotted(p + 6, packet, end, name, sizeof name);
        if (p) record.target = name;
        return p;
    default:
        if (gDLevel & DBG_DNS) DlogFunc(DLOG_DEBUG, "Unsupported DNS Resource Record %d", type);
        // Other types are stepped over by their data length with only name, type and TTL filled
        // in, so the caller can go on to the next record.
        if (end - p < rdLength) return nullptr;
        return p + rdLength;
    }
}

// Null means the packet does not answer the question; error is set only when the server sent a
// failure code.
char* DNSIsResponseToQuery(DNSPkt* packet, unsigned short type, std::string name,
                           std::string& error) {
    DNSPkt* pkt = packet;
    // The length bounds every later read, so it must cover the header and stay within the data
    // array.
    if (!pkt || pkt->length < DNS_HEADER_SIZE ||
        pkt->length > static_cast<int>(DNS_HEADER_SIZE + sizeof pkt->data))
        return nullptr;
    if (!(pkt->header.flags & DNS_FLAGS_QR)) return nullptr;
    unsigned rcode = pkt->header.flags & DNS_FLAGS_RCODE_MASK;
    if (rcode != 0) {
        if (rcode < 5) {
            error = kRcodeTexts[rcode];
        } else if (rcode == kRcodeRefused) {
            error = "DNS query refused";
        } else {
            // Any server (or a forged reply) can send these: one line for
            // the first, so that a stream of them cannot flood the log.
            error = "DNS error response code " + std::to_string(rcode);
            static std::atomic<bool> traced{false};
            if (!traced.exchange(true)) DlogFunc(DLOG_ERROR, "%s", error.c_str());
        }
        return nullptr;
    }
    if (pkt->header.qdCount == 0) return nullptr;
    char* start = reinterpret_cast<char*>(pkt);
    char* end = start + pkt->length;
    const std::string asked = withoutLeadingDot(name);
    char* p = pkt->data;
    bool matched = false;
    char decoded[kNameBufferSize];
    // Every question is decoded even after a match, because the answers start behind the last one.
    for (unsigned i = 0; i < pkt->header.qdCount; ++i) {
        p = DNSDecodeDotted(p, start, end, decoded, sizeof decoded);
        if (!p || end - p < 4) return nullptr;
        unsigned short qType = read16(p);
        unsigned short qClass = read16(p + 2) & ~DNS_CLASS_CACHE_FLUSH;
        if (asked == decoded && qClass == DNS_CLASS_IN && qType == type) matched = true;
        p += 4;
    }
    return matched ? p : nullptr;
}

char* DNSBuildResourceRecord(char* position, char* end, unsigned short type, std::string name,
                             std::string data, unsigned short port, unsigned short priority,
                             unsigned short weight) {
    if (!position || !end) return nullptr;
    size_t rdLength;
    unsigned short cls = DNS_CLASS_IN;
    uint32_t ttl = 7200;
    switch (type) {
    case DNS_TYPE_SRV:
        // Six bytes of priority, weight and port plus the closing zero: ".host.local" has 11
        // characters and gives 18.
        rdLength = data.size() + 7;
        ttl = 120;
        break;
    case DNS_TYPE_TXT:
        // An empty text still takes one zero length byte; otherwise the length byte replaces the
        // leading dot, so the size stays the same.
        rdLength = data.empty() ? 1 : data.size();
        break;
    case DNS_TYPE_A:
        rdLength = data.size();
        cls = DNS_CLASS_IN | DNS_CLASS_CACHE_FLUSH;
        ttl = 120;
        break;
    default:
        rdLength = data.size() + 1;
        break;
    }
    // The 12 bytes are the name's closing zero, 10 fixed bytes and one spare for a zero that may
    // land behind the record.
    if (rdLength > 0xFFFF || end < position ||
        static_cast<size_t>(end - position) < rdLength + name.size() + 12)
        return nullptr;
    char* p = DNSDotFormatToNameSpace(name, position, true);
    if (!p) return nullptr;
    p = write16(p + 1, type);
    p = write16(p, cls);
    p = write32(p, ttl);
    p = write16(p, static_cast<unsigned short>(rdLength));
    if (type == DNS_TYPE_SRV) {
        p = write16(p, priority);
        p = write16(p, weight);
        p = write16(p, port);
    }
    char* root = DNSDotFormatToNameSpace(data, p, false);
    if (!root) return nullptr;
    // Here the data length leaves out the closing zero, so the next record must start on top of
    // it.
    bool zeroOutsideRecord = type == DNS_TYPE_A || (type == DNS_TYPE_TXT && rdLength != 1);
    return zeroOutsideRecord ? root : root + 1;
}
