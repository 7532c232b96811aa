#pragma once
// The chunks of a file being streamed, in file order, as its map is fetched
// piece by piece. Owns the entries. Every operation takes the list's lock;
// the entries' own statuses lock themselves. Any thread.
#include "fileSync/StreamChunkData.h"

#include <memory>
#include <mutex>
#include <vector>

class StreamingChunkList {
public:
    StreamingChunkList();
    ~StreamingChunkList();
    StreamingChunkList(const StreamingChunkList&) = delete;
    StreamingChunkList& operator=(const StreamingChunkList&) = delete;

    void addChunk(std::unique_ptr<StreamChunkData> entry);
    // Null past the end or after clearChunkList.
    StreamChunkData* getChunkByPos(int position);
    int getSize();
    // True while the listed chunks do not reach offset: the caller fetches
    // more of the map while it answers true.
    bool isOffsetInList(long long offset);
    // The entry whose range holds offset, or null; hint is where the search
    // starts and is left at the entry found (callers read in order).
    StreamChunkData* getChunk(long long offset, int& hint);
    void cancelChunkRequests();
    // Cancels and deletes every entry; the positions stay, empty.
    void clearChunkList();

private:
    std::mutex mMutex;
    long long mCoveredEnd = 0;
    std::vector<std::unique_ptr<StreamChunkData>> mChunks;
};
