/*
 * Keeps two pairs of sums for a transfer, the bytes and blocks of the whole file and those that
 * had to be sent, with an error text and a flag beside them. The increment methods add one block
 * per call, while the set methods replace both the sum and the count. Each method takes the same
 * mutex for itself, so values fetched by separate calls may belong to different moments.
 */
#include "fileSync/FileSyncStatistics.h"

#include "common/Dlog.h"

// One object for the whole process: whatever its users add mixes here.
FileSyncStatistics FileSyncStatistics::dummyFileSyncStatistics;

void FileSyncStatistics::incrementTotalChunksSize(int size) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mTotalBytes += size;
    ++mTotalChunks;
}

void FileSyncStatistics::incrementTotalReqChunksSize(int size) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRequestedBytes += size;
    ++mRequestedChunks;
}

// Discards what was added before and counts the whole size as a single block.
void FileSyncStatistics::setTotalChunksSize(long long size) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mTotalBytes = size;
    mTotalChunks = 1;
}

void FileSyncStatistics::setTotalReqChunksSize(long long size) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRequestedBytes = size;
    mRequestedChunks = 1;
}

long long FileSyncStatistics::getTotalChunksSize() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mTotalBytes;
}

long long FileSyncStatistics::getTotalReqChunksSize() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRequestedBytes;
}

long long FileSyncStatistics::getTotalChunkCounter() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mTotalChunks;
}

long long FileSyncStatistics::getTotalReqChunkCounter() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRequestedChunks;
}

// Copies all four values under one lock, so they fit together even while another thread is adding.
void FileSyncStatistics::getStatistics(long long& totalBytes, long long& requestedBytes, long long& totalChunks,
                                       long long& requestedChunks) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    totalBytes = mTotalBytes;
    requestedBytes = mRequestedBytes;
    totalChunks = mTotalChunks;
    requestedChunks = mRequestedChunks;
}

void FileSyncStatistics::setErrMsg(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mErrMsg = message;
}

std::string FileSyncStatistics::getErrMsg() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mErrMsg;
}

void FileSyncStatistics::printStatistics() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    DlogFunc(DLOG_DEBUG, "Transfer info - %lld/%lld bytes, %lld/%lld blocks\n", mRequestedBytes, mTotalBytes,
             mRequestedChunks, mTotalChunks);
}

// Works one way: no method here clears the flag again.
void FileSyncStatistics::setAttributesLeftOut() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mAttributesLeftOut = true;
}

bool FileSyncStatistics::attributesLeftOut() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mAttributesLeftOut;
}
