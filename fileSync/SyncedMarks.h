#pragma once
// The marks of the uploads the cloud-sync commit thread saw committed. They
// are written to the sync cache a batch at a time
// (SyncCacheWriter_IF::updateFilesSynced) rather than one SQLite
// transaction per file, each by the version uploaded, so a crash or a failed
// batch leaves files unsynced (they are sent again, which is safe) but never
// marks a version the portal did not commit. A batch is due once it is full
// or its oldest mark has waited kHoldMs, so that a steady trickle of replies
// still shares one transaction among many files. The portal then reports
// each such file "synced" by name alone, often before the commit thread has
// read the commit's reply: the word is awaited from the start of the upload
// and answered here, so that it neither writes the row again nor marks a
// newer version the file has reached since its upload.
// Threads: the commit thread adds and writes; any thread may await or take
// a word.
#include "fileSync/SyncCacheWriter_IF.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class SyncedMarks {
public:
    static constexpr size_t kBatch = 200;
    // The longest a held mark waits for its batch, on the uptime clock.
    static constexpr unsigned kHoldMs = 250;
    // Uploads whose word is awaited, newest kept: a portal that sends no
    // word must not grow the set, and a word older than these is marked by
    // name as before.
    static constexpr size_t kAwaitedWords = 4096;

    // An upload of the file has begun: its word is awaited.
    void awaitWord(long long folderId, const std::string& path, const std::string& name);
    // A committed upload's mark, held for its batch.
    void add(SyncedFile file);
    size_t size() const;
    // No mark held and none being written: every mark added is in the cache.
    bool settled() const;
    // Whether the held marks are to be written now.
    bool due() const;
    // How long until the held marks are due; only meaningful while some are
    // held.
    unsigned msUntilDue() const;
    // Writes every mark held; writer null (backup): drops them. A failed
    // batch is logged and its files left unsynced, as a crash would leave
    // them.
    void write(SyncCacheWriter_IF* writer);
    // The portal's "synced" word for a file: true when it names an awaited
    // upload (running, committed, held or written), which answers it; false
    // when the caller is to mark the file itself. The uploader takes the word
    // itself when its upload fails, since the portal then sends none.
    bool takeWord(long long folderId, const std::string& path, const std::string& name);

private:
    class Writing;
    static std::string keyOf(long long folderId, const std::string& path, const std::string& name);

    mutable std::mutex mMutex;
    std::vector<SyncedFile> mHeld;
    // Marks taken out of mHeld whose write has not ended.
    size_t mWriting = 0;
    struct Awaited {
        int words = 0;
        // The number of the file's newest upload awaited.
        uint64_t newest = 0;
    };
    struct Begun {
        uint64_t number;
        std::string key;
    };
    std::unordered_map<std::string, Awaited> mAwaited;
    std::deque<Begun> mAwaitedOrder;
    uint64_t mBegun = 0;
    // rs_uptime_ms() when the oldest held mark was added.
    unsigned mHeldSinceMs = 0;
};
