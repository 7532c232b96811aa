#include "fileSync/DummyChunk.h"

#include "common/Dlog.h"

#include <cstring>

DummyChunk::DummyChunk(const char* data, int length, const char* chunkId) {
    mData = data;
    mLength = length;
    std::memcpy(mChunkId, chunkId, ChunkMetaData::kChunkIdLength);
    mChunkId[ChunkMetaData::kChunkIdLength] = 0;
    ZV_ASSERT(isZeroData(data, length));
}

bool DummyChunk::isZeroData(const char* data, int length) {
    if (length <= 0 || !data) return false;
    for (int i = 0; i < length; ++i)
        if (data[i] != 0) return false;
    return true;
}

bool DummyChunk::isDummyChunkId(const char* chunkId) {
    for (int i = 10; i < ChunkMetaData::kChunkIdLength; ++i)
        if (chunkId[i] != 0) return false;
    return true;
}
