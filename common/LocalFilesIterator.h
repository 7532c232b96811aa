#pragma once
// A one-level listing of a folder. After each nextImpl() that answers true
// the current entry is in getFile(). Created by LocalFS::list, deleted by the
// caller; one thread at a time.
#include "common/FSUtils.h"
#include "common/File.h"

class LocalFilesIterator {
public:
    virtual ~LocalFilesIterator() = default;

    virtual bool nextImpl() = 0;
    virtual bool nextImpl(FSUtils::fileType type);

    File& getFile() { return mFile; }
    // What the listing reads of each entry's extended attributes (all of
    // them by default); a lister that reads no attributes ignores it.
    void setXattrReading(FSUtils::XattrReading reading) { mXattrReading = reading; }

protected:
    File mFile;
    FSUtils::XattrReading mXattrReading = FSUtils::XATTR_PRESENCE;
};
