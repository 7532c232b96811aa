/*
 * Keeps a streamed file's chunks and finds the one that covers an offset. addChunk appends and
 * moves mCoveredEnd forward, isOffsetInList compares against that end, and getChunk walks the
 * vector from the caller's hint. Pointers handed out are good only until clearChunkList deletes
 * the entries.
 */
#include "fileSync/StreamingChunkList.h"

#include "common/Dlog.h"

StreamingChunkList::StreamingChunkList() = default;

StreamingChunkList::~StreamingChunkList() { clearChunkList(); }

void StreamingChunkList::addChunk(std::unique_ptr<StreamChunkData> entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A chunk at offset 100 with length 50 moves the covered end to 150.
    const long long end = entry->getOffset() + entry->getLength();
    if (end > mCoveredEnd) mCoveredEnd = end;
    mChunks.push_back(std::move(entry));
}

StreamChunkData* StreamingChunkList::getChunkByPos(int position) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (position < 0 || static_cast<size_t>(position) >= mChunks.size()) return nullptr;
    return mChunks[static_cast<size_t>(position)].get();
}

int StreamingChunkList::getSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mChunks.size());
}

bool StreamingChunkList::isOffsetInList(long long offset) {
    std::lock_guard<std::mutex> lock(mMutex);
    return offset >= mCoveredEnd;
}

StreamChunkData* StreamingChunkList::getChunk(long long offset, int& hint) {
    std::lock_guard<std::mutex> lock(mMutex);
    const int count = static_cast<int>(mChunks.size());
    if (count == 0) return nullptr;
    if (hint < 0 || hint >= count) hint = 0;
    auto entryAt = [this](int i) { return mChunks[static_cast<size_t>(i)].get(); };
    // Cleared positions hold null: such a list answers nothing.
    auto startOf = [&](int i) { return entryAt(i) ? entryAt(i)->getOffset() : 0; };
    auto endOf = [&](int i) { return entryAt(i) ? entryAt(i)->getOffset() + entryAt(i)->getLength() : 0; };

    while (hint < count - 1 && offset >= endOf(hint)) ++hint;
    // Steps back when the hint lies beyond the offset. With chunks 0-99 and 100-199, hint 1 and
    // offset 40 lead to entry 0.
    while (startOf(hint) > offset) {
        if (hint == 0) return nullptr;
        --hint;
    }
    StreamChunkData* found = entryAt(hint);
    // The walk can also stop at the last entry with the offset past its end, or beside a gap;
    // neither counts as found.
    if (!found || offset < startOf(hint) || offset >= endOf(hint)) {
        DlogFunc(DLOG_ERROR, "Error in chunk list when streaming\n");
        return nullptr;
    }
    return found;
}

void StreamingChunkList::cancelChunkRequests() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& entry : mChunks)
        if (entry) entry->getStatus().cancelIfNotAvailable();
}

// mCoveredEnd stays as it was, so isOffsetInList answers as before the clearing.
void StreamingChunkList::clearChunkList() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& entry : mChunks) {
        if (!entry) continue;
        entry->getStatus().cancelIfNotAvailable();
        entry.reset();
    }
}
