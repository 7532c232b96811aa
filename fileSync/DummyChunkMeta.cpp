/*
 * Numbers chunks instead of hashing them: update keeps only the length, and finish writes the
 * identifier and moves on to the next index.
 */
#include "fileSync/DummyChunkMeta.h"

#include "common/Dlog.h"

#include <cstdio>
#include <cstring>

DummyChunkMeta::DummyChunkMeta(int mockFileNumber, long long firstIndex)
    : mMockFileNumber(mockFileNumber), mNextIndex(firstIndex) {}

void DummyChunkMeta::start(const char*, int) {}

void DummyChunkMeta::update(const char*, int length) { mLength = static_cast<uint32_t>(length); }

void DummyChunkMeta::finish() {
    // File number 26 and index 255 give "1a/ff"; the bytes after the text stay zero.
    std::memset(mChunkId, 0, sizeof mChunkId);
    // Ten bytes with the terminator: the text takes at most nine.
    snprintf(mChunkId, 10, "%x/%llx", static_cast<unsigned>(mMockFileNumber),
             static_cast<unsigned long long>(mNextIndex));
    DlogFunc(DLOG_DEBUG, "Dummy chunk id = '%s'\n", mChunkId);
    ++mNextIndex;
}
