/*
 * Passes entry pointers between threads, with a mutex around each operation.
 */
#include "fileSync/ChunkQueue.h"

void ChunkQueue::addChunk(ChunkData* entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(entry);
}

ChunkData* ChunkQueue::popFirst() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEntries.empty()) return nullptr;
    ChunkData* head = mEntries.front();
    mEntries.pop_front();
    return head;
}

// Another thread may change the answer at once; popFirst tests and removes together.
bool ChunkQueue::isEmpty() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.empty();
}
