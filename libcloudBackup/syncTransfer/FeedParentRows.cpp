/*
 * Stores parent rows by folder id and path: a later row replaces an earlier one, and outside a
 * batch keep does nothing.
 */
#include "libcloudBackup/syncTransfer/FeedParentRows.h"

const CloudFile* FeedParentRows::find(long long folderId, const std::string& path) const {
    auto found = mRows.find({folderId, path});
    return found == mRows.end() ? nullptr : &found->second;
}

void FeedParentRows::keep(long long folderId, const std::string& path, const CloudFile& row) {
    if (mOpen) mRows.insert_or_assign({folderId, path}, row);
}
