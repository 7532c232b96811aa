#pragma once
// DNS messages of the service-record lookup: a query builder, a decoder of
// compressed names, a parser for the record types the agent understands and a
// check that a reply answers a question (RFC 1035, RFC 2782).
// The functions keep no state and never read or write outside
// [packet, end); failures answer null. The builders also serve answers made
// by the agent itself (and the tests' name server).
#include <cstdint>
#include <string>

enum : unsigned short {
    DNS_TYPE_A = 1,
    DNS_TYPE_CNAME = 5,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_MX = 15,
    DNS_TYPE_TXT = 16,
    DNS_TYPE_AAAA = 28,
    DNS_TYPE_SRV = 33,
};

enum : unsigned short {
    DNS_CLASS_IN = 1,
    DNS_CLASS_CACHE_FLUSH = 0x8000,
    DNS_FLAGS_QR = 0x8000,
    DNS_FLAGS_RD = 0x0100,
    DNS_FLAGS_RCODE_MASK = 0x000F,
};

constexpr int DNS_MAX_DATA = 9000;
constexpr int DNS_HEADER_SIZE = 12;
constexpr int DNS_MAX_LABEL = 63;

struct DNSHeader {
    uint16_t id;
    uint16_t flags;
    uint16_t qdCount;
    uint16_t anCount;
    uint16_t nsCount;
    uint16_t arCount;
};

// One message. Built messages are in network order throughout; in a received
// one the receiver has turned the six header fields to host order.
struct DNSPkt {
    DNSHeader header;
    char data[DNS_MAX_DATA];
    int length;  // valid bytes from the header on
};
static_assert(sizeof(DNSHeader) == DNS_HEADER_SIZE, "DNS header is 12 bytes on the wire");

// A parsed record; only the fields of its type are filled.
struct DNSResourceRecord {
    std::string name;
    unsigned short type = 0;
    uint32_t ttl = 0;
    uint32_t address = 0;  // A, network order
    unsigned short priority = 0;
    unsigned short weight = 0;
    unsigned short port = 0;  // SRV, host order
    std::string target;       // SRV
    std::string ptrName;      // PTR
    unsigned short preference = 0;
    std::string exchange;  // MX
};

// The query carries a fresh random id; the caller keeps it to match the reply.
char* DNSBuildQuery(DNSPkt* packet, unsigned short type, std::string name);

char* DNSDecodeDotted(const char* position, char* packet, char* end, char* text, int textSize);

char* DNSParseResourceRecord(char* position, char* packet, char* end, DNSResourceRecord& record);

// The header must be in host order. Answers the start of the answer section.
char* DNSIsResponseToQuery(DNSPkt* packet, unsigned short type, std::string name,
                           std::string& error);

char* DNSDotFormatToNameSpace(std::string name, char* buffer, bool checkLabels);

char* DNSBuildResourceRecord(char* position, char* end, unsigned short type, std::string name,
                             std::string data, unsigned short port, unsigned short priority,
                             unsigned short weight);
