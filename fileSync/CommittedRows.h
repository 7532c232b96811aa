#pragma once
// The cache rows of files whose commit the portal answered, gathered on the
// upload's commit thread and written a batch at a time
// (CloudCache::insertCommittedFiles) rather than one SQLite transaction per
// file. A row is added only after its file's commit reply, so a crash or a
// failed batch loses rows (the file is sent again and the portal's
// deduplication makes that cheap) but never has the cache claim a file the
// portal did not commit. The destructor writes what is left. One thread; the
// caches are borrowed and outlive the object.
#include "fileSync/UploadedFile.h"

#include <cstddef>
#include <utility>
#include <vector>

class CloudCache;

class CommittedRows {
public:
    static constexpr size_t kBatch = 256;

    CommittedRows() = default;
    ~CommittedRows();
    CommittedRows(const CommittedRows&) = delete;
    CommittedRows& operator=(const CommittedRows&) = delete;

    void add(CloudCache* cache, const UploadedFile& file);
    size_t size() const { return mCount; }
    // Writes every row held. A failed batch is logged and its rows dropped,
    // as a crash would drop them.
    void write();

private:
    std::vector<std::pair<CloudCache*, std::vector<UploadedFile>>> mRows;
    size_t mCount = 0;
};
