#include "fileSync/SyncedMarks.h"

#include "common/Dlog.h"
#include "common/Uptime.h"

#include <exception>

std::string SyncedMarks::keyOf(long long folderId, const std::string& path, const std::string& name) {
    std::string key = std::to_string(folderId);
    key += '\0';
    key += path;
    key += '\0';
    key += name;
    return key;
}

void SyncedMarks::awaitWord(long long folderId, const std::string& path, const std::string& name) {
    std::string key = keyOf(folderId, path, name);
    std::lock_guard<std::mutex> lock(mMutex);
    auto& awaited = mAwaited[key];
    ++awaited.words;
    awaited.newest = ++mBegun;
    mAwaitedOrder.push_back({mBegun, std::move(key)});
    if (mAwaitedOrder.size() <= kAwaitedWords) return;
    // The oldest upload goes, with the older words of its file; a newer
    // upload of the same file keeps them.
    const Begun& first = mAwaitedOrder.front();
    const auto oldest = mAwaited.find(first.key);
    if (oldest != mAwaited.end() && oldest->second.newest == first.number) mAwaited.erase(oldest);
    mAwaitedOrder.pop_front();
}

void SyncedMarks::add(SyncedFile file) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mHeld.empty()) mHeldSinceMs = rs_uptime_ms();
    mHeld.push_back(std::move(file));
}

size_t SyncedMarks::size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld.size();
}

// The held marks taken for a write, counted as being written from the same
// hold of the lock until the write has ended, however it ends: a mark is
// never neither held nor being written before it is in the cache.
class SyncedMarks::Writing {
public:
    explicit Writing(SyncedMarks& marks) : mMarks(marks) {
        std::lock_guard<std::mutex> lock(mMarks.mMutex);
        mBatch.swap(mMarks.mHeld);
        mMarks.mWriting += mBatch.size();
    }
    ~Writing() {
        std::lock_guard<std::mutex> lock(mMarks.mMutex);
        mMarks.mWriting -= mBatch.size();
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    const std::vector<SyncedFile>& batch() const { return mBatch; }

private:
    SyncedMarks& mMarks;
    std::vector<SyncedFile> mBatch;
};

bool SyncedMarks::settled() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld.empty() && mWriting == 0;
}

bool SyncedMarks::due() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld.size() >= kBatch || (!mHeld.empty() && rs_uptime_ms() - mHeldSinceMs >= kHoldMs);
}

unsigned SyncedMarks::msUntilDue() const {
    std::lock_guard<std::mutex> lock(mMutex);
    const unsigned waited = rs_uptime_ms() - mHeldSinceMs;
    return waited >= kHoldMs ? 0 : kHoldMs - waited;
}

void SyncedMarks::write(SyncCacheWriter_IF* writer) {
    const Writing writing(*this);
    const std::vector<SyncedFile>& batch = writing.batch();
    // Outside the lock, so that a word does not wait for SQLite.
    if (batch.empty() || !writer) return;
    try {
        writer->updateFilesSynced(batch);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to mark %zu committed files synced: %s\n", batch.size(), e.what());
    }
}

bool SyncedMarks::takeWord(long long folderId, const std::string& path, const std::string& name) {
    const std::string key = keyOf(folderId, path, name);
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mAwaited.find(key);
    if (found == mAwaited.end()) return false;
    if (--found->second.words == 0) mAwaited.erase(found);
    return true;
}
