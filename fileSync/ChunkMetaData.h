#pragma once
// The record a ChunkStream fills for each chunk: its length, its 20-byte
// identifier, the HMAC-SHA1 of its bytes under the folder key, and the
// fingerprint the sender checks the bytes it reads back against, both
// computed as the bytes pass so that no chunk is ever copied. One record may
// serve every chunk of a pass: finish() returns it to the not-started state.
// One thread at a time.
#include "fileSync/ChunkFingerprint.h"
#include "fileSync/HmacSha1.h"

#include <cstdint>
#include <memory>
#include <optional>

class ChunkMetaData {
public:
    static constexpr int kChunkIdLength = 20;

    ChunkMetaData();
    virtual ~ChunkMetaData();
    ChunkMetaData(const ChunkMetaData&) = delete;
    ChunkMetaData& operator=(const ChunkMetaData&) = delete;

    // Begins a chunk unless one is begun: length 0, HMAC keyed with key.
    virtual void start(const char* key, int keyLength);
    // Bytes outside a begun chunk are ignored.
    virtual void update(const char* data, int length);
    // Stores the identifier when a chunk was begun; nothing otherwise.
    virtual void finish();

    uint32_t getLength() const { return mLength; }
    // 20 bytes followed by a zero byte.
    const char* getChunkId() const { return mChunkId; }
    // None for synthetic identifiers, which stand for no bytes.
    const std::optional<ChunkFingerprint>& getFingerprint() const { return mFingerprint; }

protected:
    uint32_t mLength = 0;
    char mChunkId[kChunkIdLength + 1] = {};
    std::optional<ChunkFingerprint> mFingerprint;
    bool mStarted = false;

private:
    // Kept across chunks and keyed again at each start: one allocation a pass.
    std::unique_ptr<HmacSha1> mHmac;
    std::unique_ptr<ChunkFingerprinter> mFingerprinter;
};
