/*
 * Decides whether a download that failed with a version conflict may be tried again. Each failure
 * raises the counter kept for that file version, until the limit is met and the entry is dropped.
 * The other methods read, set or remove that same counter under the same mutex.
 */
#include "libcloudBackup/syncTransfer/VersionConflictHandler.h"

#include "common/Dlog.h"

#include <functional>

std::size_t FileVersionKeyHasher::operator()(const FileVersion& key) const {
    const std::size_t device = std::hash<std::string>()(key.device);
    const std::size_t version = std::hash<long long>()(key.version);
    // The shifts keep equal hashes of the two fields from cancelling out, as a plain xor would.
    return device ^ (version + 0x9e3779b97f4a7c15ULL + (device << 6) + (device >> 2));
}

bool VersionConflictHandler::setErrorAndCheckIfPermanent(const FileVersion& version) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mVersions.find(version);
    // Failures one to five leave the counter at 1 to 5 and answer false; the sixth finds 5 and
    // answers true.
    if (found != mVersions.end() && found->second >= MAX_RETRIES) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "File failed with version conflict error. Max retry reached\n");
        mVersions.erase(found);
        return true;
    }
    // A counter that was set to 0 is treated as a first failure.
    if (found != mVersions.end() && found->second > 0) {
        ++found->second;
        return false;
    }
    if (mVersions.size() < MAX_VERSIONS) {
        mVersions[version] = 1;
    } else {
        DlogFunc(DLOG_ERROR, "Failed to add file to versions conflict map handler. Map is full\n");
    }
    return false;
}

int VersionConflictHandler::getFileErrorCounter(const FileVersion& version) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mVersions.find(version);
    return found == mVersions.end() ? 0 : found->second;
}

void VersionConflictHandler::setFileErrorCounter(const FileVersion& version, int counter) {
    std::lock_guard<std::mutex> lock(mMutex);
    mVersions[version] = counter;
}

void VersionConflictHandler::removeFileFromMap(const FileVersion& version) {
    std::lock_guard<std::mutex> lock(mMutex);
    mVersions.erase(version);
}

std::size_t VersionConflictHandler::size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mVersions.size();
}
