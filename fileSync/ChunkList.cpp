/*
 * Keeps distinct chunks in a set and file order in a vector of pointers into it.
 */
#include "fileSync/ChunkList.h"

#include <cstring>

bool ChunkList::ByChunkId::operator()(const ChunkData& a, const ChunkData& b) const {
    return std::memcmp(a.getChunkId(), b.getChunkId(), ChunkMetaData::kChunkIdLength) < 0;
}

void ChunkList::addChunk(ChunkData entry) {
    // std::set never moves its elements, so the references stay valid.
    const auto inserted = mChunks.insert(std::move(entry));
    // For a repeat, insert returns the existing entry: A, B, A gives count 3, distinct count 2.
    mOrder.push_back(&*inserted.first);
}

const ChunkData* ChunkList::findChunkByIndex(int index) const {
    if (index < 0 || index >= getCount()) return nullptr;
    return mOrder[static_cast<size_t>(index)];
}

const ChunkData* ChunkList::findChunkByKey(const char* chunkId) const {
    // Length and offset can be 0, since the order compares identifiers only.
    const auto found = mChunks.find(ChunkData(chunkId, 0, 0));
    return found == mChunks.end() ? nullptr : &*found;
}

void ChunkList::clearChunkList() {
    mOrder.clear();
    mChunks.clear();
}
