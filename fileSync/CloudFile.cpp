/*
 * Copies cloud file records and builds their path strings; both copy operations share one field
 * list, which omits the sync status and the unique id.
 */
#include "fileSync/CloudFile.h"

#include "fileSync/CloudUtils.h"

CloudFile::CloudFile(const CloudFile& other) { copyFields(other); }

CloudFile& CloudFile::operator=(const CloudFile& other) {
    if (this != &other) {
        copyFields(other);
        // The target may carry a status and id from its earlier use; the copy constructor needs no
        // such reset, as its members start at these defaults.
        mSyncStatus = FILE_SYNC_PENDING;
        mUniqueId = FileUniqueId();
    }
    return *this;
}

void CloudFile::copyFields(const CloudFile& other) {
    mPath = other.mPath;
    mFullPath = other.mFullPath;
    mName = other.mName;
    mMd5 = other.mMd5;
    mFileInfo = other.mFileInfo;
    mAttributes = other.mAttributes;
    mIsNew = other.mIsNew;
    mSize = other.mSize;
    mGuid = other.mGuid;
    mGvsn = other.mGvsn;
    mDeleted = other.mDeleted;
    mModifiedDate = other.mModifiedDate;
    mListedSize = other.mListedSize;
    mNoLocalVersion = other.mNoLocalVersion;
}

std::string CloudFile::getFileFullName() const {
    if (mName.empty()) return mPath;
    if (mPath.empty()) return mName;
    return mPath + CLOUD_DIR_SEP + mName;
}

std::string CloudFile::getRelativeName() const { return CloudUtils::joinFile(mPath, mName); }
