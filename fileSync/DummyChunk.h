#pragma once
// A mock chunk: zero bytes under a synthetic identifier that is used as it
// stands, never computed.
#include "fileSync/Chunk.h"

class DummyChunk : public Chunk {
public:
    // Reports a failed check (and goes on) when data is empty or not zeros.
    DummyChunk(const char* data, int length, const char* chunkId);

    static bool isZeroData(const char* data, int length);
    // Bytes 10 to 19 of a synthetic identifier are zero.
    static bool isDummyChunkId(const char* chunkId);
};
