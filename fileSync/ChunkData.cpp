#include "fileSync/ChunkData.h"

#include <cstring>

ChunkData::ChunkData() = default;

ChunkData::ChunkData(const char* chunkId, int length, long long offset) : mLength(length), mOffset(offset) {
    std::memcpy(mChunkId, chunkId, sizeof mChunkId);
}

ChunkData::~ChunkData() = default;
