#pragma once
// One entry of a chunk list, copied by value: identifier, length and the
// chunk's offset in its file (0 when it came from a map file), and for a
// chunk just cut from a local file the fingerprint of the bytes it was cut
// from. Entries that go straight to a storage URL or carry streamed bytes
// derive from it.
#include "fileSync/ChunkFingerprint.h"
#include "fileSync/ChunkMetaData.h"

#include <optional>
#include <string>

class ChunkData {
public:
    ChunkData();
    ChunkData(const char* chunkId, int length, long long offset);
    ChunkData(const ChunkMetaData& cut, long long offset);
    virtual ~ChunkData();
    ChunkData(const ChunkData&) = default;
    ChunkData& operator=(const ChunkData&) = default;

    virtual bool chunkContainsURL() const { return false; }
    virtual std::string getUrl() const { return std::string(); }

    const char* getChunkId() const { return mChunkId; }
    int getLength() const { return mLength; }
    long long getOffset() const { return mOffset; }
    const std::optional<ChunkFingerprint>& getFingerprint() const { return mFingerprint; }

private:
    char mChunkId[ChunkMetaData::kChunkIdLength] = {};
    int mLength = 0;
    long long mOffset = 0;
    std::optional<ChunkFingerprint> mFingerprint;
};
