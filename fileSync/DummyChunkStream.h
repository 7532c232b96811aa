#pragma once
// Fixed-size chunking (folders that ask for it, and mock files): chunks of
// exactly chunkSizeKb * 1024 bytes but the last, with the interface of
// ChunkStream.
#include "fileSync/ChunkStream.h"

class DummyChunkStream : public ChunkStream {
public:
    DummyChunkStream(InputStream* source, int chunkSizeKb);
    DummyChunkStream(InputStream* source, int chunkSizeKb, ChunkBuffer& lent);

    bool getNextChunkMetaData(const char* key, int keyLength, ChunkMetaData* meta) override;
    // Reads until length bytes are there or a read gives 0 or less.
    int readFull(char* buffer, int length);

private:
    int mChunkSize;
};
