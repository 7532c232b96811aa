#pragma once
// Encoders of the AAPI frames: the six-byte Kolp header in front of request
// headers, response headers and body pieces. Every frame lives in one uskb
// (header then payload), allocated with kAAPIHeadroom bytes of head-room.
// Stateless; any thread.
#include "common/AAPITypes.h"

#include <cstdint>

class AAPIRequest;
class AAPIResponse;
class SkbList;
class uskb;

class AAPIConnWire {
public:
    // Takes the segment; appends its frames (at most kAAPIMaxPayload bytes of
    // payload each) to out. An empty segment gives one empty frame, the end
    // marker. False when a frame could not be built; frames already appended
    // stay in out.
    static bool encodeSegmentToPDUs(uskb* segment, eAAPIMsgType type, int seq, SkbList& out);
    // A complete type-0 frame; null when out of memory.
    static uskb* encodeReqHdr(const AAPIRequest& request);
    static uskb* encodeRespHdrAndTLVs(const AAPIResponse& response, int seq);

    static void putU16(unsigned char* at, unsigned value);
    static unsigned getU16(const unsigned char* at);
    static void writeHdr(unsigned char* at, unsigned type, unsigned seq, unsigned len);
};
