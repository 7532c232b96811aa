/*
 * Turns requests, responses and body pieces into frames: a six-byte header of type, sequence
 * number and payload length, high byte first, then the payload in the same buffer. The two header
 * encoders compute the full size, claim it with put and fill it by offset. The segment encoder
 * reuses the caller's buffer for the first frame and allocates only for what does not fit there.
 */
#include "libaapi/AAPIConnWire.h"

#include "common/Dlog.h"
#include "common/SkbList.h"
#include "common/uskb.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"

#include <cstring>
#include <vector>

void AAPIConnWire::putU16(unsigned char* at, unsigned value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

unsigned AAPIConnWire::getU16(const unsigned char* at) { return (unsigned(at[0]) << 8) | at[1]; }

// len counts the payload alone, without these six bytes.
void AAPIConnWire::writeHdr(unsigned char* at, unsigned type, unsigned seq, unsigned len) {
    putU16(at, type);
    putU16(at + 2, seq & 0xFFFF);
    putU16(at + 4, len);
}

bool AAPIConnWire::encodeSegmentToPDUs(uskb* segment, eAAPIMsgType type, int seq, SkbList& out) {
    int n = segment->length();
    // The first header goes into the segment's own head-room, so without that space nothing can be
    // framed. The segment is deleted here because the call has already taken it over.
    if (segment->getHead() < kKolpHdrLen) {
        DlogFunc(DLOG_ERROR, "%s: No headroom for segment header\n", "encodeSegmentToPDUs");
        delete segment;
        return false;
    }
    int first = n < 65535 ? n : kAAPIMaxPayload;
    const char* rest = segment->data() + first;
    int left = n - first;
    // The tail of a long segment is copied out before the first frame is cut.
    uskb* firstFrame = segment;
    std::vector<uskb*> more;
    bool ok = true;
    while (left > 0) {
        int c = left < kAAPIMaxPayload ? left : kAAPIMaxPayload;
        uskb* frame = uskb::alloc_uskb(c, kAAPIHeadroom);
        if (!frame) {
            DlogFunc(DLOG_ERROR, "API Error: out of memory\n");
            ok = false;
            break;
        }
        frame->put(c);
        memcpy(frame->data(), rest, c);
        frame->push(kKolpHdrLen);
        writeHdr(reinterpret_cast<unsigned char*>(frame->data()), type, seq, c);
        more.push_back(frame);
        rest += c;
        left -= c;
    }
    // first - n is zero or negative: put takes off the bytes already copied into later frames and
    // leaves a segment that fits unchanged.
    firstFrame->put(first - n);
    firstFrame->push(kKolpHdrLen);
    writeHdr(reinterpret_cast<unsigned char*>(firstFrame->data()), type, seq, first);
    // The frames share one sequence number and carry no offset, so their order in out is all that
    // keeps the payload together.
    out.push_back(firstFrame);
    for (uskb* frame : more) out.push_back(frame);
    return ok;
}

uskb* AAPIConnWire::encodeReqHdr(const AAPIRequest& request) {
    int n = static_cast<int>(request.mURI.size());
    uskb* frame = uskb::alloc_uskb(n + kKolpHdrLen + kAAPIReqHdrFixedLen, kAAPIHeadroom);
    if (!frame) {
        DlogFunc(DLOG_ERROR, "API Error: out of memory\n");
        return nullptr;
    }
    frame->put(n + kKolpHdrLen + kAAPIReqHdrFixedLen);
    auto* p = reinterpret_cast<unsigned char*>(frame->data());
    writeHdr(p, AAPI_REQ_HDR, request.mSeq, n + kAAPIReqHdrFixedLen);
    p += kKolpHdrLen;
    p[0] = static_cast<unsigned char>(request.mMethod);
    p[1] = 0;
    request.mSessionId.toBuf(p + 2);
    // The URI length sits at payload offset 18, behind the method, a zero byte and the session id;
    // the URI follows without a terminator.
    putU16(p + 18, n);
    memcpy(p + 20, request.mURI.data(), n);
    return frame;
}

uskb* AAPIConnWire::encodeRespHdrAndTLVs(const AAPIResponse& response, int seq) {
    int m = 0;
    // Each line costs four bytes of type and length plus its text: lines of 3 and 5 bytes give m =
    // 7 + 9 = 16.
    for (const std::string& line : response.mLines) m += 4 + static_cast<int>(line.size());
    int total = m + kKolpHdrLen + kAAPIRespHdrFixedLen;
    uskb* frame = uskb::alloc_uskb(total, kAAPIHeadroom);
    if (!frame) {
        DlogFunc(DLOG_ERROR, "API Error: out of memory\n");
        return nullptr;
    }
    frame->put(total);
    auto* p = reinterpret_cast<unsigned char*>(frame->data());
    writeHdr(p, AAPI_RESP_HDR, seq, m + kAAPIRespHdrFixedLen);
    putU16(p + 6, static_cast<unsigned>(response.mStatus));
    p[8] = static_cast<unsigned char>(response.mContentType & 0xFF);
    p[9] = 0;
    unsigned char* tlv_buf = p + 10;
    for (const std::string& line : response.mLines) {
        putU16(tlv_buf, 0);
        putU16(tlv_buf + 2, static_cast<unsigned>(line.size()));
        memcpy(tlv_buf + 4, line.data(), line.size());
        tlv_buf += 4 + line.size();
    }
    // Holds only while the size computed above and the bytes written agree; a change to the layout
    // must touch both.
    ZV_ASSERT(tlv_buf - reinterpret_cast<unsigned char*>(frame->data()) == frame->length());
    return frame;
}
