/*
 * Cuts a stream into equal pieces: a call fills mBuffer from the source, then runs it through the
 * meta object.
 */
#include "fileSync/DummyChunkStream.h"

DummyChunkStream::DummyChunkStream(InputStream* source, int chunkSizeKb)
    : ChunkStream(source, chunkSizeKb), mChunkSize(chunkSizeKb * 1024) {}

DummyChunkStream::DummyChunkStream(InputStream* source, int chunkSizeKb, ChunkBuffer& lent)
    : ChunkStream(source, chunkSizeKb, lent), mChunkSize(chunkSizeKb * 1024) {}

int DummyChunkStream::readFull(char* buffer, int length) { return fillBuffer(buffer, length); }

bool DummyChunkStream::getNextChunkMetaData(const char* key, int keyLength, ChunkMetaData* meta) {
    char* buffer = reinterpret_cast<char*>(mBuffer);
    // A short count is the last chunk: 10 KB in 4 KB chunks gives 4096, 4096 and 2048 bytes, then
    // false.
    const int n = readFull(buffer, mChunkSize);
    if (n <= 0) return false;
    meta->start(key, keyLength);
    meta->update(buffer, n);
    meta->finish();
    return true;
}
