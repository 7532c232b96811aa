#pragma once
// One request whose reply the commit thread awaits: a block put or block
// commit (only seq and folderId set) or a file commit with what the commit
// records about the file. Borrows the cache and the callback.
#include "common/tBaseTimeDate.h"
#include "fileSync/FileSyncStatistics.h"

#include <boost/shared_ptr.hpp>

#include <limits>
#include <string>

class CloudCache;
class SyncProgCallback;

struct CommitFileData {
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
    CloudCache* cache = nullptr;
    std::string path;
    std::string name;
    boost::shared_ptr<FileSyncStatistics> statistics;
    SyncProgCallback* callback = nullptr;
    bool report = false;
    int type = 0;
    std::string attributes;
    std::string md5;
    long long size = 0;
    bool isNew = false;
    tDateTime time;
    std::string guidDevice;
    long long guidVersion = 0;
    std::string gvsnDevice;
    long long gvsnVersion = 0;
    long long folderId = 0;
    std::string folderOwner;
};
