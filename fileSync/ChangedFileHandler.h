#pragma once
// The sync cache's view of a cloud file that changed while it downloaded.
class CloudFile;

class ChangedFileHandler {
public:
    virtual ~ChangedFileHandler() = default;
    virtual bool isFileDeleted(const CloudFile& cloudFile) = 0;
    // True when it moved; cloudFile then holds its current path and name.
    virtual bool isFileRenamed(CloudFile& cloudFile) = 0;
};
