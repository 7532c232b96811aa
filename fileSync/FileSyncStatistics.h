#pragma once
// The byte and block counts of one file transfer: what the file consists of
// and what actually had to travel, its error message, and whether every
// attribute the record carries was set on the file it placed. Shared by the
// threads of one transfer; every operation locks.
#include <mutex>
#include <string>

class FileSyncStatistics {
public:
    // Stands in where a caller keeps no statistics of its own.
    static FileSyncStatistics dummyFileSyncStatistics;

    void incrementTotalChunksSize(int size);
    void incrementTotalReqChunksSize(int size);
    void setTotalChunksSize(long long size);
    void setTotalReqChunksSize(long long size);
    long long getTotalChunksSize();
    long long getTotalReqChunksSize();
    long long getTotalChunkCounter();
    long long getTotalReqChunkCounter();
    void getStatistics(long long& totalBytes, long long& requestedBytes, long long& totalChunks,
                       long long& requestedChunks) const;
    void setErrMsg(const std::string& message);
    std::string getErrMsg();
    void setAttributesLeftOut();
    bool attributesLeftOut() const;
    // "Transfer info - requested/total bytes, requested/total blocks" at debug level.
    void printStatistics();

private:
    mutable std::recursive_mutex mMutex;
    long long mTotalBytes = 0;
    long long mTotalChunks = 0;
    long long mRequestedBytes = 0;
    long long mRequestedChunks = 0;
    std::string mErrMsg;
    bool mAttributesLeftOut = false;
};
