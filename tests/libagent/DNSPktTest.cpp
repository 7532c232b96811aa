/*
 * Checks the DNS packet code byte by byte: building queries and resource records, decoding
 * compressed names, parsing records and matching a reply to its query. Messages are put together
 * by hand in a growing byte vector, and the offsets returned while appending serve later as
 * pointer targets or as places to start parsing. For reply matching the bytes are copied into a
 * packet whose header is turned to host order, while the name and record decoders work on the raw
 * bytes. Names for the builders are written with a leading dot, and decoded names come back
 * without it.
 */
#include "libagent/DNSPkt.h"

#include "common/Dlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The leading dot matters for sizes: each dot turns into one length byte, so these 24 characters
// take 24 bytes on the wire plus the root byte, 25 in all. Where the plain dotted form is wanted,
// substr(1) drops the dot.
const std::string kService = "._zovra._tcp.example.com";

// Raw wire bytes for hand-made messages.
struct Wire {
    // Appending may move the storage, so the helpers hand back offsets, and data() may only be
    // taken once the message is complete.
    std::vector<char> bytes;
    size_t u8(unsigned v) {
        bytes.push_back(static_cast<char>(v));
        return bytes.size() - 1;
    }
    // High byte first, as on the wire; the result is the offset of that high byte.
    size_t u16(unsigned v) {
        size_t at = u8(v >> 8);
        u8(v & 0xFF);
        return at;
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    // Labels of a dotted text, then the root or a pointer.
    size_t labels(const std::string& dotted) {
        // Empty text writes nothing, which lets a record's owner be a bare pointer. For "a.bc" the
        // loop writes 1 'a' 2 'b' 'c' and leaves the ending to the caller.
        size_t at = bytes.size();
        size_t i = 0;
        while (i < dotted.size()) {
            size_t dot = dotted.find('.', i);
            if (dot == std::string::npos) dot = dotted.size();
            u8(static_cast<unsigned>(dot - i));
            bytes.insert(bytes.end(), dotted.begin() + i, dotted.begin() + dot);
            i = dot + 1;
        }
        return at;
    }
    size_t name(const std::string& dotted) {
        size_t at = labels(dotted);
        u8(0);
        return at;
    }
    // The two top bits mark a pointer and leave 14 bits for an offset from the start of the
    // message: offset 12 becomes the bytes C0 0C.
    size_t pointer(size_t offset) { return u16(0xC000 | offset); }
};

// A reply header (host order in the packet) with one question for kService.
struct Reply {
    Wire w;
    size_t questionName = 0;
    // The default flags say reply, recursion desired and available, RCODE 0. A nonzero qd goes
    // into the count field as given but still writes a single question, so a caller that passes 2
    // has to append the second one itself.
    explicit Reply(unsigned flags = 0x8180, unsigned qd = 1, unsigned an = 0) {
        w.u16(0x1234);
        w.u16(flags);
        w.u16(qd);
        w.u16(an);
        w.u16(0);
        w.u16(0);
        if (qd) {
            questionName = w.name(kService.substr(1));
            w.u16(DNS_TYPE_SRV);
            w.u16(DNS_CLASS_IN);
        }
    }
    // The copy relies on DNSPkt starting with the header and the data in wire layout. Only the six
    // header fields are swapped; the question and record bytes stay in network order.
    DNSPkt packet() const {
        DNSPkt pkt{};
        memcpy(&pkt, w.bytes.data(), w.bytes.size());
        pkt.length = static_cast<int>(w.bytes.size());
        for (uint16_t* f : {&pkt.header.id, &pkt.header.flags, &pkt.header.qdCount,
                            &pkt.header.anCount, &pkt.header.nsCount, &pkt.header.arCount})
            *f = ntohs(*f);
        return pkt;
    }
};

}  // namespace

TEST(DNSBuildQueryTest, SrvQueryHasWireLayoutAndRandomId) {
    DNSPkt pkt{};
    char* end = DNSBuildQuery(&pkt, DNS_TYPE_SRV, kService);
    ASSERT_NE(nullptr, end);
    const char* raw = reinterpret_cast<const char*>(&pkt);
    // 12 header bytes, 24 + 1 for the name and 4 for type and class make 41.
    EXPECT_EQ(static_cast<int>(12 + kService.size() + 1 + 4), pkt.length);
    EXPECT_EQ(raw + pkt.length, end);
    // The ten bytes after the id: flags 0x0100 (recursion desired), one question, no records. The
    // comparison starts at raw + 2 because the id differs from call to call.
    const unsigned char header[] = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(header, raw + 2, sizeof header));
    Wire expected;
    expected.name(kService.substr(1));
    expected.u16(DNS_TYPE_SRV);
    expected.u16(DNS_CLASS_IN);
    ASSERT_EQ(expected.bytes.size(), static_cast<size_t>(pkt.length - 12));
    EXPECT_EQ(0, memcmp(expected.bytes.data(), raw + 12, expected.bytes.size()));

    // Random 16-bit ids may repeat, so the test only asks that eight builds do not all give the
    // same one.
    std::set<uint16_t> ids;
    for (int i = 0; i < 8; ++i) {
        DNSBuildQuery(&pkt, DNS_TYPE_SRV, kService);
        ids.insert(pkt.header.id);
    }
    EXPECT_GT(ids.size(), 1u);
}

TEST(DNSBuildQueryTest, RejectsBadNamesWithoutSettingLength) {
    // 63 is the longest label DNS allows, since the two top bits of a length byte are taken by the
    // pointer mark; 64 would already set one of them.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"." + label63 + ".com", true},
        {"." + label64 + ".com", false},
        {".com." + label64, false},
        {"", true},
        {"example.com", false},
        {".example..com", false},
        {".example.com.", false},
        {"." + std::string(DNS_MAX_DATA - 5, 'a'), false},
    };
    for (const auto& c : cases) {
        DNSPkt pkt{};
        // A value no build can produce, so a refused name that still wrote the length would show.
        pkt.length = -7;
        char* end = DNSBuildQuery(&pkt, DNS_TYPE_SRV, c.name);
        EXPECT_EQ(c.ok, end != nullptr) << c.name.substr(0, 80);
        if (!c.ok) {
            EXPECT_EQ(-7, pkt.length);
        }
    }
    EXPECT_EQ(nullptr, DNSBuildQuery(nullptr, DNS_TYPE_SRV, kService));
}

TEST(DNSDecodeDottedTest, DecodesCompressedNamesAndRefusesBadOnes) {
    Reply r;
    size_t pointerToQuestion = r.w.pointer(r.questionName);
    size_t labelThenPointer = r.w.labels("a");
    // 1 + 6 skips "_zovra" and 1 + 4 skips "_tcp", so from the name at 12 the pointer leads to 24,
    // the length byte of "example".
    r.w.pointer(r.questionName + 1 + 6 + 1 + 4);  // "example.com" inside the question
    // The argument is evaluated before the two bytes are appended, so the pointer leads to its own
    // first byte and would loop without a step limit.
    size_t selfPointer = r.w.pointer(r.w.bytes.size());
    size_t outOfScope = r.w.pointer(0x3FFF);
    // The length byte promises 40 characters, but a single one follows before the message ends.
    size_t truncatedLabel = r.w.u8(40);
    r.w.u8('x');

    // After a pointer, decoding resumes right behind its two bytes, not behind the target: "a"
    // plus pointer consumes 2 + 2 = 4. The decoded service name has 23 characters, so a buffer of
    // 23 has no room for the terminator and 24 just fits.
    struct Case {
        size_t at;
        size_t textSize;
        const char* text;     // null: fails
        long consumed;        // bytes from `at` to the result
        const char* message;  // expected trace, or ""
    } cases[] = {
        {pointerToQuestion, 1024, "_zovra._tcp.example.com", 2, ""},
        {labelThenPointer, 1024, "a.example.com", 4, ""},
        {r.questionName, 1024, "_zovra._tcp.example.com", 25, ""},
        {r.questionName, 23, nullptr, 0, "decoded len too large"},
        {r.questionName, 24, "_zovra._tcp.example.com", 25, ""},
        {selfPointer, 1024, nullptr, 0, "too many DNs"},
        {outOfScope, 1024, nullptr, 0, "out of scope"},
        {truncatedLabel, 1024, nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        char* start = r.w.bytes.data();
        char* end = start + r.w.bytes.size();
        std::vector<char> text(c.textSize, '#');
        testing::internal::CaptureStderr();
        char* after = DNSDecodeDotted(start + c.at, start, end, text.data(), (int)c.textSize);
        std::string trace = testing::internal::GetCapturedStderr();
        if (c.text) {
            ASSERT_NE(nullptr, after) << c.at;
            EXPECT_STREQ(c.text, text.data());
            EXPECT_EQ(c.consumed, after - (start + c.at));
        } else {
            EXPECT_EQ(nullptr, after) << c.at;
        }
        // An empty message is found at position 0 of any trace, so those rows put no condition on
        // the trace.
        EXPECT_NE(std::string::npos, trace.find(c.message)) << trace;
    }
}

TEST(DNSDecodeDottedTest, FiftyStepsPassFiftyOneFail) {
    // Each pointer costs one step and the label "x" one more: 49 pointers give 50 steps and pass,
    // 50 pointers give 51 and fail.
    for (int pointers : {49, 50}) {
        Wire w;
        size_t label = w.name("x");
        size_t previous = label;
        // Each new pointer leads to the one before it, so decoding from the last one walks the
        // whole chain back to the label.
        for (int i = 0; i < pointers; ++i) previous = w.pointer(previous);
        char text[64];
        char* start = w.bytes.data();
        char* after = DNSDecodeDotted(start + previous, start, start + w.bytes.size(), text,
                                      sizeof text);
        if (pointers + 1 <= 50) {
            ASSERT_NE(nullptr, after);
            EXPECT_STREQ("x", text);
        } else {
            EXPECT_EQ(nullptr, after);
        }
    }
}

TEST(DNSParseResourceRecordTest, ParsesKnownTypesSkipsOthersRefusesOtherClasses) {
    Reply r;
    struct Rec {
        unsigned type;
        unsigned cls;
        std::vector<char> rdata;
        std::string ownerLabel;  // prefixed to a pointer to the question's name
    };
    // Appends one record in wire order: owner, type, class, TTL, RDLENGTH, RDATA. The owner's
    // pointer uses the offset from r, which also holds in the message being built because both
    // start with the same default header and question.
    auto rec = [&](const Rec& x, Wire& w) {
        size_t at = w.labels(x.ownerLabel);
        w.pointer(r.questionName);
        w.u16(x.type);
        w.u16(x.cls);
        w.u32(3600);
        w.u16(static_cast<unsigned>(x.rdata.size()));
        w.bytes.insert(w.bytes.end(), x.rdata.begin(), x.rdata.end());
        return at;
    };
    Wire srvData;
    srvData.u16(10);
    srvData.u16(60);
    srvData.u16(443);
    srvData.name("portal.example.com");
    Wire mxData;
    mxData.u16(5);
    mxData.name("mail.example.com");
    Wire ptrData;
    ptrData.name("host.example.com");

    // The cache-flush bit on top of class IN must not get a record refused, while class 3 must,
    // whatever the type. AAAA and CNAME rows stand for types whose data is passed over but whose
    // owner, type and TTL are still filled in.
    struct Case {
        Rec rec;
        bool ok;
    } cases[] = {
        {{DNS_TYPE_A, DNS_CLASS_IN, {10, 0, 0, 7}, "a"}, true},
        {{DNS_TYPE_SRV, DNS_CLASS_IN, srvData.bytes, ""}, true},
        {{DNS_TYPE_MX, DNS_CLASS_IN, mxData.bytes, "m"}, true},
        {{DNS_TYPE_PTR, DNS_CLASS_IN, ptrData.bytes, "p"}, true},
        {{DNS_TYPE_AAAA, DNS_CLASS_IN, std::vector<char>(16, 1), "six"}, true},
        {{DNS_TYPE_CNAME, DNS_CLASS_IN, ptrData.bytes, "alias"}, true},
        {{DNS_TYPE_A, DNS_CLASS_IN | DNS_CLASS_CACHE_FLUSH, {1, 2, 3, 4}, "f"}, true},
        {{DNS_TYPE_A, 3, {1, 2, 3, 4}, "ch"}, false},
        {{DNS_TYPE_SRV, 3, srvData.bytes, ""}, false},
    };
    for (const auto& c : cases) {
        // A fresh message for each row makes the record the last thing in it, so a good parse has
        // to stop exactly at end.
        Reply msg;
        size_t at = rec(c.rec, msg.w);
        char* start = msg.w.bytes.data();
        char* end = start + msg.w.bytes.size();
        DNSResourceRecord out;
        char* after = DNSParseResourceRecord(start + at, start, end, out);
        if (!c.ok) {
            EXPECT_EQ(nullptr, after) << c.rec.type;
            continue;
        }
        ASSERT_EQ(end, after) << c.rec.type;
        std::string owner = c.rec.ownerLabel.empty() ? "" : c.rec.ownerLabel + ".";
        EXPECT_EQ(owner + "_zovra._tcp.example.com", out.name);
        EXPECT_EQ(c.rec.type, out.type);
        EXPECT_EQ(3600u, out.ttl);
        if (c.rec.type == DNS_TYPE_A) {
            // The address is kept in network order, so its memory equals the four RDATA bytes.
            EXPECT_EQ(0, memcmp(&out.address, c.rec.rdata.data(), 4));
        }
        if (c.rec.type == DNS_TYPE_SRV) {
            EXPECT_EQ(10, out.priority);
            EXPECT_EQ(60, out.weight);
            EXPECT_EQ(443, out.port);
            EXPECT_EQ("portal.example.com", out.target);
        }
        if (c.rec.type == DNS_TYPE_MX) {
            EXPECT_EQ(5, out.preference);
            EXPECT_EQ("mail.example.com", out.exchange);
        }
        if (c.rec.type == DNS_TYPE_PTR) {
            EXPECT_EQ("host.example.com", out.ptrName);
        }
    }
}

TEST(DNSParseResourceRecordTest, UnsupportedTypeIsTracedUnderDnsCategory) {
    Reply msg;
    size_t at = msg.w.pointer(msg.questionName);
    msg.w.u16(DNS_TYPE_AAAA);
    msg.w.u16(DNS_CLASS_IN);
    msg.w.u32(1);
    msg.w.u16(16);
    // Sixteen zero bytes as RDATA, matching the RDLENGTH just written, so the record can be
    // skipped.
    msg.w.bytes.resize(msg.w.bytes.size() + 16);
    char* start = msg.w.bytes.data();
    DNSResourceRecord out;
    // The trace level is shared by the whole process. The check below uses EXPECT, which carries
    // on after a failure, so the old level is put back either way.
    uint32_t saved = gDLevel;
    gDLevel = DLOG_DEBUG | DBG_DNS;
    testing::internal::CaptureStderr();
    EXPECT_NE(nullptr, DNSParseResourceRecord(start + at, start, start + msg.w.bytes.size(), out));
    std::string trace = testing::internal::GetCapturedStderr();
    gDLevel = saved;
    EXPECT_NE(std::string::npos, trace.find("Unsupported DNS Resource Record 28")) << trace;
}

TEST(DNSParseResourceRecordTest, TruncatedRecordsFail) {
    Reply msg;
    size_t at = msg.w.pointer(msg.questionName);
    msg.w.u16(DNS_TYPE_SRV);
    msg.w.u16(DNS_CLASS_IN);
    msg.w.u32(1);
    msg.w.u16(30);
    msg.w.u16(1);
    msg.w.u16(2);
    msg.w.u16(3);
    msg.w.labels("target");
    msg.w.u8(0);
    char* start = msg.w.bytes.data();
    size_t full = msg.w.bytes.size();
    DNSResourceRecord out;
    // The whole record has to parse first, otherwise the failures below would prove nothing about
    // the cuts. The last cut takes away just the root byte of the target.
    ASSERT_NE(nullptr, DNSParseResourceRecord(start + at, start, start + full, out));
    // Cut anywhere inside: the fixed part, the SRV numbers or the target.
    for (size_t cut = at + 1; cut < full; ++cut)
        EXPECT_EQ(nullptr, DNSParseResourceRecord(start + at, start, start + cut, out)) << cut;
}

TEST(DNSIsResponseToQueryTest, AcceptsOnlyMatchingReplies) {
    struct Case {
        const char* what;
        unsigned flags;
        std::string name;
        unsigned short type;
        unsigned questionClass;
        bool matches;
        const char* error;
    } cases[] = {
        {"matching", 0x8180, kService, DNS_TYPE_SRV, DNS_CLASS_IN, true, "untouched"},
        {"unicast-response bit", 0x8180, kService, DNS_TYPE_SRV, 0x8001, true, "untouched"},
        {"QR clear", 0x0100, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false, "untouched"},
        {"RCODE 1", 0x8181, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false, "DNS format error"},
        {"RCODE 2", 0x8182, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false, "DNS server failure"},
        {"RCODE 3", 0x8183, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false, "No such domain name"},
        {"RCODE 4", 0x8184, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false, "Unsupported DNS query"},
        {"RCODE 5", 0x8185, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false, "DNS query refused"},
        {"RCODE 9", 0x8189, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false,
         "DNS error response code 9"},
        {"RCODE 15", 0x818F, kService, DNS_TYPE_SRV, DNS_CLASS_IN, false,
         "DNS error response code 15"},
        {"other name", 0x8180, "._zovra._tcp.example.org", DNS_TYPE_SRV, DNS_CLASS_IN, false,
         "untouched"},
        {"case differs", 0x8180, "._ZOVRA._tcp.example.com", DNS_TYPE_SRV, DNS_CLASS_IN, false,
         "untouched"},
        {"other type", 0x8180, kService, DNS_TYPE_A, DNS_CLASS_IN, false, "untouched"},
        {"class CH", 0x8180, kService, DNS_TYPE_SRV, 3, false, "untouched"},
    };
    std::string traces;
    for (const auto& c : cases) {
        // The header is written with no question and QDCOUNT is then patched through its low byte
        // at offset 5, because the question needs a class of its own. The packet asks for kService
        // and SRV in each row; a differing name or type comes from the caller's side.
        Reply r(c.flags, 0);
        r.w.bytes[5] = 1;  // one question
        r.questionName = r.w.name(kService.substr(1));
        r.w.u16(DNS_TYPE_SRV);
        r.w.u16(c.questionClass);
        // Two marker bytes behind the question: a match must return their address, which is
        // pkt.length - 2 into the packet.
        r.w.u16(0xBEEF);  // where the answers start
        DNSPkt pkt = r.packet();
        // The error text may change only for a nonzero RCODE, the low four bits of the flags
        // (0x8183 gives 3). A reply that simply does not match must leave it alone.
        std::string error = "untouched";
        testing::internal::CaptureStderr();
        char* answers = DNSIsResponseToQuery(&pkt, c.type, c.name, error);
        std::string trace = testing::internal::GetCapturedStderr();
        if (c.matches)
            EXPECT_EQ(reinterpret_cast<char*>(&pkt) + pkt.length - 2, answers) << c.what;
        else
            EXPECT_EQ(nullptr, answers) << c.what;
        EXPECT_EQ(c.error, error) << c.what;
        EXPECT_EQ(std::string::npos, trace.find("Assertion")) << c.what << ": " << trace;
        traces += trace;
    }
    // Unusual codes are traced at most once per process, never with a dump.
    size_t lines = 0;
    // Codes 9 and 15 both count as unusual, yet together they may leave one line at most. None is
    // fine too, as an earlier run in the same process may have used up the single trace.
    for (size_t at = 0; (at = traces.find("DNS error response code", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_LE(lines, 1u) << traces;
}

TEST(DNSIsResponseToQueryTest, WalksEveryQuestionAndNeedsOne) {
    // A header alone, with a question count of 0, matches nothing.
    Reply none(0x8180, 0);
    DNSPkt pkt = none.packet();
    std::string error;
    EXPECT_EQ(nullptr, DNSIsResponseToQuery(&pkt, DNS_TYPE_SRV, kService, error));

    // The first question comes from the constructor and matches; the second does not, but still
    // has to be walked over. With no answers behind it, the result is the end of the packet.
    Reply two(0x8180, 2);
    two.w.name("other.example.com");
    two.w.u16(DNS_TYPE_A);
    two.w.u16(DNS_CLASS_IN);
    pkt = two.packet();
    EXPECT_EQ(reinterpret_cast<char*>(&pkt) + pkt.length,
              DNSIsResponseToQuery(&pkt, DNS_TYPE_SRV, kService, error));

    // The count says three but one question is present, so the reply is refused even though that
    // one matches.
    Reply claimsThree(0x8180, 3);
    pkt = claimsThree.packet();
    EXPECT_EQ(nullptr, DNSIsResponseToQuery(&pkt, DNS_TYPE_SRV, kService, error));
}

TEST(DNSBuildResourceRecordTest, BuiltRecordsParseBack) {
    char buffer[512];
    char* end = buffer + sizeof buffer;
    // The call takes port, priority, weight, while the wire order is priority, weight, port; three
    // different values make a mix-up visible.
    char* after = DNSBuildResourceRecord(buffer, end, DNS_TYPE_SRV, kService, ".portal.example.com",
                                         443, 10, 60);
    ASSERT_NE(nullptr, after);
    DNSResourceRecord rec;
    EXPECT_EQ(after, DNSParseResourceRecord(buffer, buffer, after, rec));
    EXPECT_EQ("_zovra._tcp.example.com", rec.name);
    EXPECT_EQ(443, rec.port);
    EXPECT_EQ(10, rec.priority);
    EXPECT_EQ(60, rec.weight);
    EXPECT_EQ("portal.example.com", rec.target);
    EXPECT_EQ(120u, rec.ttl);

    struct Case {
        unsigned short type;
        std::string data;
        size_t rdLength;
        unsigned cls;
        bool resultAtZero;
    } cases[] = {
        {DNS_TYPE_TXT, "", 1, 1, false},
        {DNS_TYPE_TXT, ".ab.cd", 6, 1, true},
        {DNS_TYPE_A, ".host", 5, 0x8001, true},
        {DNS_TYPE_PTR, ".host", 6, 1, false},
    };
    for (const auto& c : cases) {
        char* a = DNSBuildResourceRecord(buffer, end, c.type, ".n", c.data, 0, 0, 0);
        ASSERT_NE(nullptr, a) << c.type;
        // The owner ".n" takes 3 bytes (1, 'n', root). In the fixed part behind it the class lies
        // at 2 and RDLENGTH at 8, after type, class and a four-byte TTL.
        const unsigned char* fixed = reinterpret_cast<unsigned char*>(buffer) + 3;
        EXPECT_EQ(c.cls, (fixed[2] << 8u) | fixed[3]) << c.type;
        EXPECT_EQ(c.rdLength, (fixed[8] << 8u) | fixed[9]) << c.type;
        // For ".host" this is 3 + 10 + 5 + 1 = 19. PTR counts the closing zero in RDLENGTH and
        // returns 19; the A row does not count it and returns 18, the zero's own address. In each
        // row the result is 13 + RDLENGTH.
        size_t written = 3 + 10 + c.data.size() + 1;
        EXPECT_EQ(buffer + written - (c.resultAtZero ? 1 : 0), a) << c.type;
    }
    // RDLENGTH 11 + name 2 + 12 = 25 bytes must fit.
    char small[40];
    EXPECT_EQ(nullptr, DNSBuildResourceRecord(small, small + 24, DNS_TYPE_SRV, ".n", ".t.x", 1, 1, 1));
    EXPECT_NE(nullptr, DNSBuildResourceRecord(small, small + 25, DNS_TYPE_SRV, ".n", ".t.x", 1, 1, 1));
    EXPECT_EQ(nullptr, DNSBuildResourceRecord(nullptr, end, DNS_TYPE_SRV, ".n", ".t", 1, 1, 1));
}

TEST(DNSDotFormatToNameSpaceTest, EncodesLabelsAndChecksLengthOnRequest) {
    char buffer[128];
    EXPECT_EQ(buffer, DNSDotFormatToNameSpace("", buffer, true));
    EXPECT_EQ(0, buffer[0]);
    // The result points at the root byte, not behind it: 1 + 2 + 1 + 1 = 5 bytes come before it.
    char* root = DNSDotFormatToNameSpace(".ab.c", buffer, true);
    ASSERT_EQ(buffer + 5, root);
    // The literal is split because a hex escape swallows all hex digits that follow, so "\x02ab"
    // would not be three characters.
    EXPECT_EQ(0, memcmp("\x02" "ab\x01" "c\0", buffer, 6));
    const std::string longLabel = "." + std::string(64, 'x');
    EXPECT_EQ(nullptr, DNSDotFormatToNameSpace(longLabel, buffer, true));
    // Without the check the 64-character label is encoded as it stands, a length byte and 64
    // characters, with the root at 65.
    EXPECT_EQ(buffer + 65, DNSDotFormatToNameSpace(longLabel, buffer, false));
}
