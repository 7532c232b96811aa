/*
 * Checks the TLV message streams in both directions: bytes from the writer are compared with
 * messages built by hand, and the reader is fed hand-built, truncated and written bytes. On the
 * wire a message is one type byte, then segments that each carry a two-byte length, then a zero
 * length; a length of 0xFFFF starts an error record instead. Nested messages travel as plain data
 * of their parent. Random trees then go through both streams, and last through the portal's own
 * codec on one side, with writeNode, expectNode and nodeJson describing the same layout.
 */
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

using namespace filesynctest;

namespace {

// High byte first, low 16 bits only: 16384 gives 40 00, and -3 gives FF FD, which a signed read
// turns back into -3.
std::string be16(int v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// A complete message with the given segments (no error record).
std::string message(int type, const std::vector<std::string>& segments) {
    // An empty segment must not be passed in: its zero length would read as the end of the
    // message.
    std::string out(1, static_cast<char>(type));
    for (const auto& s : segments) out += be16(static_cast<int>(s.size())) + s;
    return out + be16(0);
}

// Has no type byte of its own, so it can follow either a type byte or finished segments. The data
// is the code and then a nested text message: "quota text" makes 2 + 1 + 2 + 10 + 2 = 17 bytes,
// and an empty text still leaves the 3 bytes of an empty message.
std::string errorRecord(int code, const std::string& text) {
    const std::string data = be16(code) + message(TLVInputStream::kErrorTextTag, text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text});
    return be16(0xFFFF) + be16(static_cast<int>(data.size())) + data + be16(0);
}

// The bytes are taken only after the writer is destroyed, so a second end marker from a destructor
// running after close() would show up in every comparison. The sink is declared outside the block
// because the writer still uses it until then.
std::string written(int type, const std::function<void(TLVOutputStream&)>& body) {
    RecordingOutputStream sink;
    {
        TLVOutputStream out(type, 7, &sink, false);
        body(out);
        out.close();
    }
    return sink.bytes;
}

// The length comes from the string, so zero bytes inside the data are written too.
void writeString(TLVOutputStream& out, const std::string& data) {
    out.write(const_cast<char*>(data.data()), static_cast<int>(data.size()));
}

}  // namespace

TEST(TLVOutputStreamTest, CutsDataIntoFullSegmentsAndAShortLastOne) {
    // The borders around one full segment: 16384 bytes must not be followed by an empty segment,
    // 16385 spill one byte into a second, and 40000 leave 40000 - 2 * 16384 = 7232 for the last.
    const struct {
        size_t size;
        std::vector<size_t> segments;
    } cases[] = {{0, {}}, {10, {10}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
    for (const auto& c : cases) {
        const std::string data = randomBytes(c.size, 3);
        std::vector<std::string> segments;
        size_t at = 0;
        for (size_t s : c.segments) {
            segments.push_back(data.substr(at, s));
            at += s;
        }
        EXPECT_EQ(hex(written(0x42, [&](TLVOutputStream& out) { writeString(out, data); })), hex(message(0x42, segments))) << c.size;
    }
}

TEST(TLVOutputStreamTest, FlushWritesPendingDataOnceAndTheTypeOnlyFirst) {
    RecordingOutputStream sink;
    TLVOutputStream out(0x1234, 1, &sink, false);
    // With nothing pending, a flush writes nothing at all, not even the type byte.
    out.flush();
    EXPECT_EQ(sink.writes, 0);
    writeString(out, "0123456789");
    out.flush();
    writeString(out, "ab");
    out.close();
    // Only the low byte of the type 0x1234 goes out, and it is not repeated before the second
    // segment.
    EXPECT_EQ(hex(sink.bytes), hex("\x34" + be16(10) + "0123456789" + be16(2) + "ab" + be16(0)));
    EXPECT_EQ(sink.writes, 3);
}

TEST(TLVOutputStreamTest, DestructorClosesAnOpenWriterAndClosesItsOwnedOutputOnce) {
    auto* sink = new RecordingOutputStream;
    std::string bytes;
    {
        TLVOutputStream out(9, 1, sink, true);
        writeString(out, "x");
        out.close();
        // Copied while the writer is alive, since the sink belongs to it and must not be touched
        // after the block.
        bytes = sink->bytes;
        EXPECT_EQ(sink->closes, 1);
    }
    EXPECT_EQ(hex(bytes), hex("\x09" + be16(1) + "x" + be16(0)));
    RecordingOutputStream open;
    { TLVOutputStream out(9, 1, &open, false); }
    // A writer that got no data and no close() still leaves a complete empty message behind.
    EXPECT_EQ(hex(open.bytes), hex(std::string("\x09") + be16(0)));
}

TEST(TLVStreamTest, IntegersRoundTripAcrossASegmentBorder) {
    const std::string bytes = written(1, [](TLVOutputStream& out) {
        // Leaves two bytes of the 16384-byte segment free, so the four bytes of the next integer
        // are split two and two. The remaining values fill the second segment up to 16 bytes.
        writeString(out, std::string(16382, 'a'));
        TLVOutputStream::writeInt(-123456789, &out);
        TLVOutputStream::writeShort(0xFFFE, &out);
        TLVOutputStream::writeLong(0x0102030405060708LL, &out);
        TLVOutputStream::writeInt(static_cast<int>(0xFFFFFFF0u), &out);
    });
    PatternedInputStream in(bytes, {3, 1, 7});
    TLVInputStream reader(7, &in, false);
    std::string skip(16382, '\0');
    ASSERT_EQ(reader.read(&skip[0], 16382), 16382);
    EXPECT_EQ(static_cast<int>(reader.readUnsignedInt()), -123456789);
    EXPECT_EQ(reader.readUnsignedShort(), 65534);
    EXPECT_EQ(reader.readLong(), 0x0102030405060708LL);
    EXPECT_EQ(reader.readUnsignedInt(), 0xFFFFFFF0u);
    char more;
    // The end of a message is a read of 0 bytes, not an exception.
    EXPECT_EQ(reader.read(&more, 1), 0);
    EXPECT_TRUE(reader.eof());
}

TEST(TLVStreamTest, ShortReadsAreSignedAndUnsignedReadsAreNot) {
    const std::string bytes = message(1, {"\xFF\xFE\xFF\xFE\xFF\xFF"});
    PatternedInputStream in(bytes);
    TLVInputStream reader(1, &in, false);
    // The same two bytes FF FE are 65534 unsigned and 65534 - 65536 = -2 signed.
    EXPECT_EQ(reader.readShort(), -2);
    EXPECT_EQ(reader.readUnsignedShort(), 65534);
    EXPECT_EQ(reader.readUnsignedShort(), 65535);
}

TEST(TLVStreamTest, EmptyMessageAndEmptyTag) {
    EXPECT_EQ(hex(written(5, [](TLVOutputStream& out) { out.writeTag(3, ""); })), hex(message(5, {message(3, {})})));
    PatternedInputStream in(message(5, {message(3, {})}));
    TLVInputStream reader(1, &in, false);
    EXPECT_EQ(reader.getType(), 5);
    EXPECT_EQ(reader.readTag(3, false), "");
    // The empty child took three bytes of the parent's data. The end is already known here, before
    // any read has returned 0.
    EXPECT_TRUE(reader.eof());
    char c;
    EXPECT_EQ(reader.read(&c, 1), 0);
}

TEST(TLVStreamTest, ReadTagOfAnotherTypeDrainsThatChildSoTheParentStaysInStep) {
    const std::string bytes = written(1, [](TLVOutputStream& out) {
        out.writeTag(10, std::string(20000, 'x'));
        out.writeTag(11, "second");
        TLVOutputStream::writeShort(77, &out);
    });
    PatternedInputStream in(bytes, {5000});
    TLVInputStream reader(1, &in, false);
    // Asks for 11 while the child of type 10 is next: that child is consumed whole, although its
    // 20000 bytes span two segments. The next call uses up the child of type 11 in the same way,
    // which leaves the short as the next data.
    EXPECT_EQ(reader.readTag(11, false), "");
    EXPECT_EQ(reader.readMsg(12, false), nullptr);
    EXPECT_EQ(reader.readShort(), 77);
    // An empty string is also the answer at the end of the parent, so callers cannot tell a
    // missing tag from an empty one.
    EXPECT_EQ(reader.readTag(11, false), "");
    std::unique_ptr<TLVInputStream> atEnd = reader.readMsg(false);
    // Without an expected type, the end gives a stream of type 0 rather than null.
    EXPECT_EQ(atEnd->getType(), 0);
    EXPECT_TRUE(atEnd->eof());
}

TEST(TLVStreamTest, ErrorRecordsBecomeTheirExceptions) {
    // Codes with a fixed message ignore the text in the record, as code 1 does with "quota text".
    // Other codes use the record's text, and name the number only when that text is empty.
    const struct {
        int code;
        std::string text;
        std::string expected;
    } cases[] = {{1, "quota text", "Out of quota"},
                 {8, "", "File rejected by cumulo policy"},
                 {1001, "x", "Invalid transaction ID"},
                 {1006, "", "File is incomplete in Portal"},
                 {5, "", "Unknown error (errorID=5)"},
                 {42, "Portal says no", "Portal says no"},
                 {-3, "", "Unknown error (errorID=-3)"}};
    for (const auto& c : cases) {
        PatternedInputStream in(std::string("\x10") + errorRecord(c.code, c.text));
        try {
            // The record comes right after the type byte, so the constructor itself throws.
            TLVInputStream reader(1, &in, false);
            ADD_FAILURE() << c.code;
        } catch (const MsgException& e) {
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_EQ(e.getMessage(), c.expected);
        }
    }
    // Here one data segment comes first: construction succeeds and the error appears only while
    // reading. Code 7 becomes an IOException whose message leaves out the record's text.
    PatternedInputStream reset(std::string("\x10") + be16(1) + "a" + errorRecord(7, "Connection reset"));
    TLVInputStream reader(1, &reset, false);
    try {
        readAll(reader);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_EQ(e.getMessage(), "Failed to read data - IO error ");
    }
}

TEST(TLVStreamTest, AnErrorRecordAfterDataSurfacesWhenReached) {
    const std::string bytes = std::string("\x01") + be16(4) + "abcd" + errorRecord(1, "");
    PatternedInputStream in(bytes);
    TLVInputStream reader(1, &in, false);
    char data[3];
    EXPECT_EQ(reader.read(data, 3), 3);
    // One byte, "d", is still unread, but the read throws instead of returning it as a short
    // result.
    EXPECT_THROW(reader.read(data, 3), MsgException);
}

TEST(TLVStreamTest, InputEndingInsideAMessageIsAnIOException) {
    // Cut after the type, inside a length, inside a segment's data, and before the end marker. The
    // explicit sizes keep the zero bytes, and the split literals stop "ab" from being taken as
    // more hex digits of the escape.
    const std::vector<std::string> cut = {std::string("\x01"), std::string("\x01\x00", 2), std::string("\x01\x00\x05" "ab", 5),
                                          std::string("\x01\x00\x02" "ab", 5)};
    for (const auto& bytes : cut) {
        PatternedInputStream in(bytes);
        EXPECT_THROW(
            {
                TLVInputStream reader(1, &in, false);
                readAll(reader);
            },
            IOException)
            << hex(bytes);
    }
    // No bytes at all is a clean end, not a cut message: type 0 and no exception.
    PatternedInputStream empty("");
    TLVInputStream reader(1, &empty, false);
    EXPECT_EQ(reader.getType(), 0);
    EXPECT_TRUE(reader.eof());
}

TEST(TLVStreamTest, ChildCutByItsParentsEndIsAnIOException) {
    const std::string child = message(3, {"abcdef"});
    // The parent is complete, but its data stops after 03 00 06 "ab": the child announces six
    // bytes and has two.
    PatternedInputStream in(message(1, {child.substr(0, 5)}));
    TLVInputStream reader(1, &in, false);
    auto nested = reader.readMsg(false);
    char buffer[16];
    EXPECT_THROW(nested->read(buffer, sizeof buffer), IOException);
}

TEST(TLVStreamTest, CompressedChildAndCompressedTagContent) {
    // Mixes bytes that hardly compress with a long run that does, 80000 in all, so the content
    // spans several segments.
    const std::string text = randomBytes(50000, 9) + std::string(30000, 'z');
    const std::string bytes = written(1, [&](TLVOutputStream& out) {
        out.writeTag(2, "plain");
        auto child = out.writeTagStream(4, true);
        TLVOutputStream::writeInt(99, child.get());
        child->writeTag(5, text);
        child->close();
    });
    PatternedInputStream in(bytes, {999});
    TLVInputStream reader(1, &in, false);
    EXPECT_EQ(reader.readTag(2, false), "plain");
    int type = 0;
    auto child = reader.readMsg(&type, true);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(child->readUnsignedInt(), 99u);
    EXPECT_EQ(child->readTag(5, false), text);
}

// Random trees of messages, written and read back with the same shape.
namespace {

// A message is the length of its data, the data, then the children in order. The flag concerns the
// last child alone; earlier ones are always plain.
struct Node {
    int type = 0;
    std::string data;
    std::vector<Node> children;
    bool compressedLast = false;
};

Node randomNode(std::mt19937& random, int depth) {
    Node node;
    // Stays below 200 so that the type fits its single byte, with values above 127 included.
    node.type = static_cast<int>(random() % 200);
    node.data = randomBytes(random() % 3 == 0 ? random() % 70000 : random() % 100, static_cast<unsigned>(random()));
    // The root has depth 0 and nodes at depth 3 get no children; with at most two each, a tree has
    // no more than 1 + 2 + 4 + 8 = 15 nodes.
    if (depth < 3) {
        const int count = static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) node.children.push_back(randomNode(random, depth + 1));
        node.compressedLast = !node.children.empty() && random() % 2 == 0;
    }
    return node;
}

void writeNode(TLVOutputStream& out, const Node& node) {
    // The children follow in the same stream, so the reader needs this length to know where the
    // data stops.
    TLVOutputStream::writeInt(static_cast<int>(node.data.size()), &out);
    writeString(out, node.data);
    for (size_t i = 0; i < node.children.size(); ++i) {
        auto child = out.writeTagStream(node.children[i].type, node.compressedLast && i + 1 == node.children.size());
        writeNode(*child, node.children[i]);
        // Ends the child inside the parent's data before the next sibling starts there.
        child->close();
    }
}

void expectNode(TLVInputStream& in, const Node& node) {
    EXPECT_EQ(in.getType(), node.type);
    const uint32_t size = in.readUnsignedInt();
    // Leaves this call on a mismatch, so a wrong length is never used to size the buffer below.
    ASSERT_EQ(size, node.data.size());
    std::string data(size, '\0');
    if (size > 0) {
        EXPECT_EQ(in.read(&data[0], static_cast<int>(size)), static_cast<int>(size));
    }
    EXPECT_EQ(data, node.data);
    for (size_t i = 0; i < node.children.size(); ++i) {
        // Compression has to be asked for by the reader, under the same condition as in writeNode.
        auto child = in.readMsg(node.compressedLast && i + 1 == node.children.size());
        expectNode(*child, node.children[i]);
        char c;
        EXPECT_EQ(child->read(&c, 1), 0);
    }
}

}  // namespace

TEST(TLVStreamTest, RandomNestedMessagesRoundTrip) {
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        const Node root = randomNode(random, 0);
        const std::string bytes = written(root.type, [&](TLVOutputStream& out) { writeNode(out, root); });
        PatternedInputStream in(bytes, {1, 4096, 70000});
        TLVInputStream reader(1, &in, false);
        expectNode(reader, root);
    }
}

// The same trees through the portal's codec (tests/portal), which shares no
// code with ours: our writer against its reader and its writer against ours.
namespace {

// Must list the items in the order writeNode writes them and expectNode reads them. The data goes
// as base64 because a JSON string cannot hold arbitrary bytes.
JsonValue nodeJson(const Node& node) {
    JsonValue::Array items{JsonValue::Object{{"int", static_cast<int>(node.data.size())}},
                           JsonValue::Object{{"data_b64", StringUtils::base64Encode(node.data.data(),
                                                                                    static_cast<unsigned>(node.data.size()))}}};
    for (size_t i = 0; i < node.children.size(); ++i)
        items.push_back(JsonValue::Object{{"msg", nodeJson(node.children[i])},
                                          {"gzip", node.compressedLast && i + 1 == node.children.size()}});
    return JsonValue::Object{{"type", node.type}, {"items", items}};
}

// One portal serves all tests of the suite: it is created before the first and released after the
// last.
class TLVPortalCodecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sPortal = std::make_unique<TestPortal>(); }
    static void TearDownTestSuite() { sPortal.reset(); }
    static std::unique_ptr<TestPortal> sPortal;
};

std::unique_ptr<TestPortal> TLVPortalCodecTest::sPortal;

}  // namespace

TEST_F(TLVPortalCodecTest, RandomNestedMessagesWrittenByUsDecodeInThePortalsCodec) {
    std::mt19937 random(2701);
    for (int round = 0; round < 20; ++round) {
        const Node root = randomNode(random, 0);
        const std::string bytes = written(root.type, [&](TLVOutputStream& out) { writeNode(out, root); });
        // An empty list means that the portal's codec found no difference; comparing with it
        // prints the entries when there are some.
        EXPECT_EQ(sPortal->tlvCheck(nodeJson(root), bytes), std::vector<std::string>{}) << round;
    }
}

TEST_F(TLVPortalCodecTest, RandomNestedMessagesWrittenByThePortalDecodeInOurs) {
    std::mt19937 random(2702);
    for (int round = 0; round < 20; ++round) {
        const Node root = randomNode(random, 0);
        // Segments of random sizes: their borders must mean nothing to our reader.
        const std::string bytes = sPortal->tlvEncode(nodeJson(root), 1 + static_cast<int>(random() % 16384), round);
        PatternedInputStream in(bytes, {1, 4096, 70000});
        TLVInputStream reader(1, &in, false);
        SCOPED_TRACE(round);
        expectNode(reader, root);
        // expectNode checks the end of each child but not of the node it is given, so the root's
        // end is checked here.
        char c;
        EXPECT_EQ(reader.read(&c, 1), 0);
    }
}
