#pragma once
// One chunk in memory: a view of its bytes (not owned, never copied) and its
// identifier, the HMAC-SHA1 of the bytes under the folder key.
#include "fileSync/ChunkMetaData.h"

class Chunk {
public:
    // No data, length 0, empty identifier.
    Chunk();
    // Computes the identifier; data must outlive the chunk.
    Chunk(const char* data, int length, const char* key, int keyLength);
    // Takes the identifier as it stands: the caller vouches that it belongs
    // to these bytes. data must outlive the chunk.
    Chunk(const char* data, int length, const char* chunkId);
    virtual ~Chunk();

    void generateId(const char* key, int keyLength);

    // 20 bytes and a zero byte.
    virtual const char* getChunkId() const { return mChunkId; }
    virtual const char* getChunkData() const { return mData; }
    virtual int getChunkLength() const { return mLength; }

protected:
    char mChunkId[ChunkMetaData::kChunkIdLength + 1] = {};
    const char* mData = nullptr;
    int mLength = 0;
};
