/*
 * Turns the block counts gathered in a pass into bytes when they are read, and adds up two passes
 * category by category while still in blocks.
 */
#include "libcloudBackup/syncTransfer/EvictorStatistics.h"

#include "common/FSUtils.h"

namespace {
// With a block size of 512, for example, 2048 blocks read back as 1048576 bytes.
uint64_t bytes(uint64_t blocks) { return blocks * static_cast<uint64_t>(FSUtils::getSystemBlockSize()); }
}  // namespace

uint64_t EvictorStatistics::getDirtyFilesSize() const { return bytes(mDirty); }
uint64_t EvictorStatistics::getOpenFilesSize() const { return bytes(mOpen); }
uint64_t EvictorStatistics::getStubsSize() const { return bytes(mStubs); }
uint64_t EvictorStatistics::getOtherSize() const { return bytes(mOther); }
uint64_t EvictorStatistics::getEvictedSize() const { return bytes(mEvicted); }

EvictorStatistics& EvictorStatistics::operator+=(const EvictorStatistics& other) {
    mDirty += other.mDirty;
    mOpen += other.mOpen;
    mStubs += other.mStubs;
    mOther += other.mOther;
    mEvicted += other.mEvicted;
    return *this;
}
