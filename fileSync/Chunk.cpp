/*
 * Pairs a borrowed byte range with an identifier, either computed here by HMAC-SHA1 or copied from
 * the caller.
 */
#include "fileSync/Chunk.h"

#include "fileSync/HmacSha1.h"

#include <cstring>

Chunk::Chunk() = default;

Chunk::Chunk(const char* data, int length, const char* key, int keyLength) : mData(data), mLength(length) {
    generateId(key, keyLength);
}

Chunk::Chunk(const char* data, int length, const char* chunkId) : mData(data), mLength(length) {
    std::memcpy(mChunkId, chunkId, ChunkMetaData::kChunkIdLength);
}

Chunk::~Chunk() = default;

void Chunk::generateId(const char* key, int keyLength) {
    // A negative length is hashed as empty input.
    HmacSha1::digest(key, keyLength, mData, mLength > 0 ? static_cast<size_t>(mLength) : 0,
                     reinterpret_cast<unsigned char*>(mChunkId));
    // The digest fills indexes 0 to 19; this is index 20.
    mChunkId[ChunkMetaData::kChunkIdLength] = 0;
}
