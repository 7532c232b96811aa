#pragma once
// A walk over cloud file records: each nextImpl() that answers true leaves
// the next record in getCloudFile(), which belongs to the iterator.
#include "fileSync/CloudFile.h"

#include <memory>

class CloudFilesIterator {
public:
    CloudFilesIterator() : mFile(std::make_unique<CloudFile>()) {}
    virtual ~CloudFilesIterator() = default;
    CloudFilesIterator(const CloudFilesIterator&) = delete;
    CloudFilesIterator& operator=(const CloudFilesIterator&) = delete;

    virtual bool nextImpl() = 0;
    CloudFile* getCloudFile() const { return mFile.get(); }

protected:
    std::unique_ptr<CloudFile> mFile;
};
