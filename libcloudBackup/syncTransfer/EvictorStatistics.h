#pragma once
// What one eviction pass met, by category, counted in file-system blocks
// and read back in bytes. A plain value; one thread at a time.
#include <cstdint>

class EvictorStatistics {
public:
    // Changed or active files, skipped.
    void increaseDirtyFilesSize(uint64_t blocks) { mDirty += blocks; }
    // Files whose lock failed.
    void increaseOpenFilesSize(uint64_t blocks) { mOpen += blocks; }
    // Stubs, skipped.
    void increaseStubsSize(uint64_t blocks) { mStubs += blocks; }
    // Not regular files, empty files and failures.
    void increaseOtherSize(uint64_t blocks) { mOther += blocks; }
    void increaseEvictedSize(uint64_t blocks) { mEvicted += blocks; }

    uint64_t getDirtyFilesSize() const;
    uint64_t getOpenFilesSize() const;
    uint64_t getStubsSize() const;
    uint64_t getOtherSize() const;
    uint64_t getEvictedSize() const;

    EvictorStatistics& operator+=(const EvictorStatistics& other);

private:
    uint64_t mDirty = 0;
    uint64_t mOpen = 0;
    uint64_t mStubs = 0;
    uint64_t mOther = 0;
    uint64_t mEvicted = 0;
};
