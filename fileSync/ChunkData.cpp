/*
 * Builds chunk list entries, from bare values or from a finished chunk record.
 */
#include "fileSync/ChunkData.h"

#include <cstring>

ChunkData::ChunkData() = default;

ChunkData::ChunkData(const char* chunkId, int length, long long offset) : mLength(length), mOffset(offset) {
    // Copies 20 bytes, with no terminator kept.
    std::memcpy(mChunkId, chunkId, sizeof mChunkId);
}

ChunkData::ChunkData(const ChunkMetaData& cut, long long offset)
    : ChunkData(cut.getChunkId(), static_cast<int>(cut.getLength()), offset) {
    mFingerprint = cut.getFingerprint();
}

ChunkData::~ChunkData() = default;
