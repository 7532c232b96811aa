/*
 * Builds a list entry whose bytes start out as not requested.
 */
#include "fileSync/StreamChunkData.h"

StreamChunkData::StreamChunkData(const char* chunkId, int length, long long offset)
    : ChunkData(chunkId, length, offset), mStatus(DataNotRequested) {}
