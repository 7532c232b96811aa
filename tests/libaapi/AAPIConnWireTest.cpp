/*
 * These tests pin the byte layout of AAPI frames and the return codes of the code that reads and
 * writes them. The encoder tests compare output with golden bytes or split a segment and join the
 * payloads again. The receiver tests feed scripted chunks to readPDU, and the transmitter tests
 * push frames through a stream with limited room. In both directions 1 means done, -1 means wait,
 * and the wait argument then holds 1 for reading or 2 for writing.
 */
#include "tests/support/AAPITestUtil.h"

#include "tests/support/ScriptedAsyncInput.h"

#include <gtest/gtest.h>

#include <deque>

using namespace aapitest;

namespace {
// Reserves kAAPIHeadroom in front of the data, which encodeSegmentToPDUs needs; the refusal test
// allocates only 3 bytes there to show the difference.
uskb* segmentOf(int n, char fill = 'x') {
    uskb* s = uskb::alloc_uskb(n, kAAPIHeadroom);
    s->put(n);
    memset(s->data(), fill, n);
    return s;
}

// The explicit length keeps zero bytes, which nearly every frame header contains.
std::string bytesOf(uskb* skb) { return std::string(skb->data(), skb->length()); }

const unsigned char kSid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
}  // namespace

TEST(AAPIConnWireTest, RequestHeaderOfGetConfigHasGoldenBytes) {
    AAPIRequest request(nullptr, 0x0102, AAPI_GET, AAPISessionID(kSid), nullptr, "/config");
    std::unique_ptr<uskb> f(AAPIConnWire::encodeReqHdr(request));
    ASSERT_TRUE(f);
    // The length counts only what follows the 6-byte frame header: method 1, reserved 1, session
    // id 16, path length 2 and path 7 make 27, or 0x1b.
    const unsigned char golden[] = {0x00, 0x00, 0x01, 0x02, 0x00, 0x1b,  // type 0, seq 0x0102, 27 bytes
                                    0x00, 0x00,                          // GET, reserved
                                    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
                                    0x00, 0x07, '/', 'c', 'o', 'n', 'f', 'i', 'g'};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(golden), sizeof golden), bytesOf(f.get()));
}

TEST(AAPIConnWireTest, ResponseHeaderWithExtensionLinesOfOneAndTwoBytesHasLength15) {
    AAPIResponse response;
    response.mStatus = 200;
    response.mContentType = 0x104;  // only the low byte travels
    response.mLines = {"a", "bc"};
    std::unique_ptr<uskb> f(AAPIConnWire::encodeRespHdrAndTLVs(response, 7));
    ASSERT_TRUE(f);
    // Status takes 2 bytes, content type 1 and reserved 1; each line then adds a 4-byte length and
    // its text, so 4 + 5 + 6 = 15. Content type 0x104 appears as 0x04.
    const unsigned char golden[] = {0x00, 0x01, 0x00, 0x07, 0x00, 0x0f, 0x00, 0xc8, 0x04, 0x00,
                                    0x00, 0x00, 0x00, 0x01, 'a',  0x00, 0x00, 0x00, 0x02, 'b', 'c'};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(golden), sizeof golden), bytesOf(f.get()));
}

TEST(AAPIConnWireTest, SegmentsAreCutIntoFramesOfAtMost65534Bytes) {
    // An empty segment still yields one frame with no payload. For 200000 bytes, three full frames
    // carry 196602 and the last one the remaining 3398.
    struct Case {
        int size;
        std::vector<int> payloads;
    } cases[] = {
        {0, {0}},
        {65534, {65534}},
        {65535, {65534, 1}},
        {200000, {65534, 65534, 65534, 3398}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        uskb* seg = segmentOf(c.size);
        // A varying pattern makes lost or swapped frames show up in the final comparison, which a
        // constant fill would hide.
        for (int i = 0; i < c.size; ++i) seg->data()[i] = static_cast<char>(i * 7);
        // Copied before the call, because the segment is handed to the encoder and not touched
        // again here.
        std::string original = bytesOf(seg);
        SkbList out;
        ASSERT_TRUE(AAPIConnWire::encodeSegmentToPDUs(seg, AAPI_RESP_BODY, 9, out));
        ASSERT_EQ(static_cast<int>(c.payloads.size()), out.size());
        std::string joined;
        for (int expected : c.payloads) {
            std::unique_ptr<uskb> f(out.pop_front());
            auto* p = reinterpret_cast<const unsigned char*>(f->data());
            EXPECT_EQ(3u, AAPIConnWire::getU16(p));
            EXPECT_EQ(9u, AAPIConnWire::getU16(p + 2));
            EXPECT_EQ(static_cast<unsigned>(expected), AAPIConnWire::getU16(p + 4));
            ASSERT_EQ(expected + 6, f->length());
            joined.append(f->data() + 6, expected);
        }
        EXPECT_EQ(original, joined);
    }
}

TEST(AAPIConnWireTest, SegmentWithoutHeadroomIsRefused) {
    uskb* seg = uskb::alloc_uskb(10, 3);
    seg->put(10);
    SkbList out;
    EXPECT_FALSE(AAPIConnWire::encodeSegmentToPDUs(seg, AAPI_REQ_BODY, 1, out));
    EXPECT_TRUE(out.empty());
}

namespace {

// Accepts at most `room` bytes until refilled.
class LimitedOStream : public AsyncOStream {
public:
    // Takes what fits and returns that count, or -1 if nothing fits. A partial write also sets
    // waitFor to 2: with room 5 and size 10 it returns 5.
    int write(void* buf, unsigned size, int& waitFor) override {
        waitFor = 0;
        if (size == 0) return 0;
        unsigned n = std::min<unsigned>(size, room);
        room -= n;
        written.append(static_cast<char*>(buf), n);
        if (n < size) waitFor = 2;
        return n == 0 ? -1 : static_cast<int>(n);
    }
    int getFD() override { return -1; }
    unsigned room = 0;
    std::string written;
};
}  // namespace

TEST(AsyncStrmPDURcvrTest, FrameArrivingOneByteAtATimeIsDeliveredOnceUnchanged) {
    ScriptedAsyncInput in;
    std::string wire = frame(3, 0xBEEF, "hello") + frame(2, 1, "");
    AsyncStrmPDURcvr rcvr(&in);
    std::vector<std::string> got;
    for (char c : wire) {
        in.chunks.push_back(std::string(1, c));
        uskb* pdu = nullptr;
        int wait = 0;
        int rc;
        // Reads until the receiver asks to wait, so a byte that completes a frame gives 1 first
        // and -1 on the next call. The caller owns each delivered frame and deletes it.
        while ((rc = rcvr.readPDU(pdu, wait)) == 1) {
            got.push_back(bytesOf(pdu));
            delete pdu;
        }
        ASSERT_EQ(-1, rc);
        EXPECT_EQ(1, wait);
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(frame(3, 0xBEEF, "hello"), got[0]);
    EXPECT_EQ(frame(2, 1, ""), got[1]) << "a zero-length payload completes without another read";
}

TEST(AsyncStrmPDURcvrTest, LengthFFFFIsRefusedWithoutReadingFurther) {
    ScriptedAsyncInput in;
    // The explicit size of 6 is needed because the literal starts with a zero byte. The length
    // field 0xFFFF is one above the largest payload the encoder produces, 65534.
    in.chunks.push_back(std::string("\x00\x02\x00\x01\xff\xff", 6) + "more");
    AsyncStrmPDURcvr rcvr(&in);
    uskb* pdu = nullptr;
    int wait = 0;
    EXPECT_EQ(-2, rcvr.readPDU(pdu, wait));
    // One read fetched the header; the payload was never asked for.
    EXPECT_EQ(1, in.reads);
}

TEST(AsyncStrmPDURcvrTest, EndOfStreamIsPassedOn) {
    ScriptedAsyncInput in;
    in.chunks.push_back("\x00\x02");
    in.eof = true;
    AsyncStrmPDURcvr rcvr(&in);
    uskb* pdu = nullptr;
    int wait = 0;
    // End of stream is 0, distinct from -1 for waiting and -2 for a refused length.
    EXPECT_EQ(0, rcvr.readPDU(pdu, wait));
}

TEST(AsyncStrmPDUXmitterTest, HalfTakenFrameIsOwnedAndFinishedByPoll) {
    LimitedOStream out;
    AsyncStrmPDUXmitter xmit(&out);
    out.room = 5;
    int wait = 0;
    uskb* first = segmentOf(10, 'a');
    // Five of ten bytes went out, yet the result is 1: the transmitter now owns the frame and
    // keeps the rest, so the caller must not delete or resend it.
    EXPECT_EQ(1, xmit.write(first, wait));
    EXPECT_EQ(2, wait);
    uskb* second = segmentOf(4, 'b');
    // Refused with -1, so second still belongs to the test and can be offered again below.
    EXPECT_EQ(-1, xmit.write(second, wait)) << "the first frame is not finished";
    out.room = 5;
    // The remaining five bytes fit exactly, which finishes the frame and clears wait.
    EXPECT_EQ(1, xmit.poll(wait));
    EXPECT_EQ(0, wait);
    out.room = 100;
    EXPECT_EQ(1, xmit.write(second, wait));
    EXPECT_EQ(std::string(10, 'a') + std::string(4, 'b'), out.written);
}

TEST(AsyncStrmPDUXmitterTest, NothingWrittenGivesTheFrameBack) {
    LimitedOStream out;
    AsyncStrmPDUXmitter xmit(&out);
    int wait = 0;
    uskb* f = segmentOf(3);
    // Room is 0, so no byte leaves and ownership stays with the caller, who deletes the frame.
    EXPECT_EQ(-1, xmit.write(f, wait));
    EXPECT_EQ(2, wait);
    delete f;
    // With no frame held, poll reports completion instead of an error.
    EXPECT_EQ(1, xmit.poll(wait)) << "spurious poll";
}
