#pragma once
// The cache's rows of the parent folders the change feed met while one
// transaction of its batch is open, so that the files of a folder ask for
// their parent once instead of once each.
//
// The caller keeps the rows true: it drops them whenever its transaction
// begins or ends (another writer's rows, or a local change the monitor
// recorded, can only land in between), after every record whose handling
// may have written a folder's row (anything but a new file queued) and after
// a parent fetched for a path check. Only the feed's transaction thread uses
// it; the disk is still asked about every file.
#include "fileSync/CloudFile.h"

#include <map>
#include <string>
#include <utility>

class FeedParentRows {
public:
    // Rows are kept only while a batch's records are handled.
    class Batch {
    public:
        explicit Batch(FeedParentRows& rows) : mRows(rows) { mRows.mOpen = true; }
        ~Batch() {
            mRows.mOpen = false;
            mRows.forget();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        FeedParentRows& mRows;
    };

    bool isOpen() const { return mOpen; }
    void forget() { mRows.clear(); }

    // Null when the row of the folder at path was not kept.
    const CloudFile* find(long long folderId, const std::string& path) const;
    void keep(long long folderId, const std::string& path, const CloudFile& row);

private:
    bool mOpen = false;
    std::map<std::pair<long long, std::string>, CloudFile> mRows;
};
