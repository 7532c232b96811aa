#pragma once
// A first-in first-out list of chunk entries shared between threads; it
// never blocks and does not own the entries.
#include "fileSync/ChunkData.h"

#include <deque>
#include <mutex>

class ChunkQueue {
public:
    void addChunk(ChunkData* entry);
    // The head entry, or null when empty.
    ChunkData* popFirst();
    bool isEmpty();

private:
    std::mutex mMutex;
    std::deque<ChunkData*> mEntries;
};
