#pragma once
// One request whose reply the commit thread awaits: a block put or block
// commit (only seq and folderId set) or a file commit with what the commit
// records about the file. Borrows the cache and the callback.
#include "common/tBaseTimeDate.h"
#include "fileSync/UploadReporting.h"
#include "fileSync/UploadedFile.h"

#include <limits>
#include <string>

struct CommitFileData : UploadedFile, UploadReporting {
    CommitFileData(int seq, long long folderId) : seq(seq), folderId(folderId) {}

    int seq = 0;
    int txId = 0;
    // The key of the file's entry in the list of files being uploaded: the
    // first request's sequence number when the portal named the transaction
    // only in that request's reply, else the transaction id; a free key when
    // another file's entry held that number; kNotListed for an entry that is
    // committed without being listed, whose id may be a later file's key.
    int listKey = 0;
    static constexpr int kNotListed = std::numeric_limits<int>::min();
    bool isFileCommit = false;
    tDateTime time;
    long long folderId = 0;
    std::string folderOwner;
};
