#pragma once
// One file as the cloud knows it: the portal's listings, the backup cloud
// cache, the sync cache and the backup scan all produce and consume it. A
// plain value; a copy gets an empty identity and the sync status of a new
// record, since both describe one local file only.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"
#include "fileSync/FileGuid.h"
#include "fileSync/eFileSyncStatus.h"

#include <string>

class CloudFile {
public:
    CloudFile() = default;
    CloudFile(const CloudFile& other);
    CloudFile& operator=(const CloudFile& other);

    // Folder path and name joined with CLOUD_DIR_SEP; either may be empty.
    std::string getFileFullName() const;
    // mPath + "/" + mName when mPath is non-empty, else mName.
    std::string getRelativeName() const;

    std::string mPath;
    std::string mFullPath;
    std::string mName;
    std::string mMd5;
    FSUtils::FileInfo mFileInfo;
    std::string mAttributes;
    bool mIsNew = false;
    long long mSize = 0;
    // The file's identity: the same GUID is the same file, whatever its name
    // or version.
    FileGuid mGuid;
    // The stamp of the version this record describes.
    FileGuid mGvsn;
    bool mDeleted = false;
    long long mModifiedDate = 0;
    // The size the listing gave, asked for again by a whole-file get.
    long long mListedSize = 0;
    // Set by the download queue when no local version exists: the file is
    // then fetched whole.
    bool mNoLocalVersion = false;
    eFileSyncStatus mSyncStatus = FILE_SYNC_PENDING;
    FileUniqueId mUniqueId;

private:
    void copyFields(const CloudFile& other);
};
