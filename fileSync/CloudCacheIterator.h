#pragma once
// A walk over rows of the backup cloud caches; the backup-sets module
// implements it. The current record belongs to the iterator.
class CloudFile;

class CloudCacheIterator {
public:
    virtual ~CloudCacheIterator() = default;
    virtual bool nextImpl() = 0;
    virtual CloudFile* getCloudFile() = 0;
};
