/*
 * Groups rows by cache so that write can hand a cache its whole group in one call, in the order
 * added.
 */
#include "fileSync/CommittedRows.h"

#include "common/Dlog.h"
#include "fileSync/CloudCache.h"

#include <algorithm>
#include <exception>

CommittedRows::~CommittedRows() { write(); }

void CommittedRows::add(CloudCache* cache, const UploadedFile& file) {
    auto it = std::find_if(mRows.begin(), mRows.end(), [cache](const auto& rows) { return rows.first == cache; });
    if (it == mRows.end()) it = mRows.insert(mRows.end(), {cache, {}});
    it->second.push_back(file);
    ++mCount;
}

void CommittedRows::write() {
    for (auto& [cache, files] : mRows) {
        // Caught per cache, so one failing batch does not stop the others and the exception stays
        // out of the destructor.
        try {
            cache->insertCommittedFiles(files);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to record %zu committed files in the cache: %s\n", files.size(), e.what());
        }
    }
    mRows.clear();
    mCount = 0;
}
