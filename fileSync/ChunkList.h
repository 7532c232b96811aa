#pragma once
// The chunks of one file or file part: each distinct identifier stored once
// (ordered by its bytes, for look-up by identifier) and a vector of
// references in file order, a repeated chunk pointing at the entry of its
// first occurrence. No lock: one thread builds and reads it.
#include "fileSync/ChunkData.h"

#include <set>
#include <vector>

class ChunkList {
public:
    void addChunk(ChunkData entry);
    // Null when index is negative or not below getCount().
    const ChunkData* findChunkByIndex(int index) const;
    // Null when no entry has these 20 bytes.
    const ChunkData* findChunkByKey(const char* chunkId) const;
    void clearChunkList();

    int getCount() const { return static_cast<int>(mOrder.size()); }
    int getDistinctCount() const { return static_cast<int>(mChunks.size()); }

private:
    struct ByChunkId {
        bool operator()(const ChunkData& a, const ChunkData& b) const;
    };

    std::set<ChunkData, ByChunkId> mChunks;
    std::vector<const ChunkData*> mOrder;
};
