#pragma once
// What the portal's commit records about a file on its way up, the same for
// each of its parts and for its commit: taken from the file's cloud record
// when its upload starts. A plain value.
#include "fileSync/CloudFile.h"
#include "fileSync/FileGuid.h"

#include <string>

struct UploadedFile {
    // type: the kind of entry the upload found (FSUtils::fileType).
    static UploadedFile of(const CloudFile& file, int type) {
        return {file.mPath, file.mName, type, file.mAttributes, file.mMd5, file.mSize, file.mIsNew,
                FileGuidGvsn(&file)};
    }

    std::string path;
    std::string name;
    int type = 0;
    std::string attributes;
    std::string md5;
    long long size = 0;
    bool isNew = false;
    FileGuidGvsn guidGvsn;
};
