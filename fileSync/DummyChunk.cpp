/*
 * Takes zero-filled data as a mock chunk and tells synthetic identifiers by their zero tail.
 */
#include "fileSync/DummyChunk.h"

#include "common/Dlog.h"

DummyChunk::DummyChunk(const char* data, int length, const char* chunkId) : Chunk(data, length, chunkId) {
    ZV_ASSERT(isZeroData(data, length));
}

bool DummyChunk::isZeroData(const char* data, int length) {
    if (length <= 0 || !data) return false;
    for (int i = 0; i < length; ++i)
        if (data[i] != 0) return false;
    return true;
}

bool DummyChunk::isDummyChunkId(const char* chunkId) {
    // May read up to kChunkIdLength whatever the text's length, so the identifier must be a
    // full-length buffer.
    for (int i = 10; i < ChunkMetaData::kChunkIdLength; ++i)
        if (chunkId[i] != 0) return false;
    return true;
}
