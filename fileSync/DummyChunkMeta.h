#pragma once
// Synthetic chunk identifiers for mock files: the mock file number and the
// chunk index in lower-case hex, "%x/%x", at most 9 characters, zero-padded
// to 20 bytes; bytes 10 to 19 always zero.
#include "fileSync/ChunkMetaData.h"

class DummyChunkMeta : public ChunkMetaData {
public:
    // firstIndex: the file offset where chunking starts / the chunk size.
    DummyChunkMeta(int mockFileNumber, long long firstIndex);

    void start(const char* key, int keyLength) override;
    void update(const char* data, int length) override;
    void finish() override;

private:
    int mMockFileNumber;
    long long mNextIndex;
};
