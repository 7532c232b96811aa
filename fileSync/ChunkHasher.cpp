/*
 * Rekeys the map HMAC and closes any chunk left begun.
 */
#include "fileSync/ChunkHasher.h"

void ChunkHasher::beginPass(const char* key, int keyLength) {
    if (!mMapHmac) mMapHmac = std::make_unique<HmacSha1>();
    mMapHmac->init(key, keyLength);
    mChunkMeta.finish();
}
