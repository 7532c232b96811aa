#pragma once
// A chunk of a file being streamed: the list entry, whether its bytes have
// been fetched, and the bytes once they are there. The fetching side fills
// the bytes before setDataAvailable; readers touch them only after
// waitForData answered true.
#include "fileSync/ChunkData.h"
#include "fileSync/RemoteDataStatus.h"

#include <vector>

class StreamChunkData : public ChunkData {
public:
    StreamChunkData(const char* chunkId, int length, long long offset);

    RemoteDataStatus& getStatus() { return mStatus; }
    std::vector<char>& getData() { return mData; }

private:
    RemoteDataStatus mStatus;
    std::vector<char> mData;
};
