#pragma once
// The files the cloud-sync commit thread marks synced in the sync cache,
// gathered as their commit replies are read and written a batch at a time
// (SyncCacheWriter_IF::updateFilesSynced) rather than one SQLite
// transaction per file. A file is added only after the portal answered its
// commit, so a crash or a failed batch leaves files unsynced (they are sent
// again, which is safe) but never marks one the portal did not commit. The
// destructor writes what is left. One thread; the writer is borrowed and
// outlives the object.
#include "fileSync/SyncCacheWriter_IF.h"

#include <cstddef>
#include <utility>
#include <vector>

class SyncedMarks {
public:
    static constexpr size_t kBatch = 200;

    // writer null (backup): nothing is marked.
    explicit SyncedMarks(SyncCacheWriter_IF* writer) : mWriter(writer) {}
    ~SyncedMarks();
    SyncedMarks(const SyncedMarks&) = delete;
    SyncedMarks& operator=(const SyncedMarks&) = delete;

    void add(SyncedFile file) {
        if (mWriter) mFiles.push_back(std::move(file));
    }
    size_t size() const { return mFiles.size(); }
    // Writes every mark held. A failed batch is logged and its files left
    // unsynced, as a crash would leave them.
    void write();

private:
    SyncCacheWriter_IF* mWriter;
    std::vector<SyncedFile> mFiles;
};
