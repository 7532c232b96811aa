/*
 * Feeds a chunk's bytes to the HMAC and the fingerprint together, between start and finish.
 */
#include "fileSync/ChunkMetaData.h"

ChunkMetaData::ChunkMetaData() = default;

ChunkMetaData::~ChunkMetaData() = default;

void ChunkMetaData::start(const char* key, int keyLength) {
    // ChunkStream calls start for every piece of a chunk; rekeying here would lose the earlier
    // pieces.
    if (mStarted) return;
    if (!mHmac) mHmac = std::make_unique<HmacSha1>();
    mHmac->init(key, keyLength);
    if (!mFingerprinter) mFingerprinter = std::make_unique<ChunkFingerprinter>();
    mFingerprinter->init();
    mLength = 0;
    mStarted = true;
}

void ChunkMetaData::update(const char* data, int length) {
    if (length <= 0 || !mStarted) return;
    mHmac->update(data, static_cast<size_t>(length));
    mFingerprinter->update(data, static_cast<size_t>(length));
    mLength += static_cast<uint32_t>(length);
}

void ChunkMetaData::finish() {
    if (!mStarted) return;
    mHmac->final(reinterpret_cast<unsigned char*>(mChunkId));
    mChunkId[kChunkIdLength] = 0;
    mFingerprint = mFingerprinter->final();
    // mLength stays readable until the next start resets it.
    mStarted = false;
}
