/*
 * Uploads missing chunks straight to object storage by URL, then tells the portal with a commit
 * that carries the identifier and length instead of the data.
 */
#include "fileSync/MissingChunksReplyDirect.h"

#include "common/Exception.h"
#include "fileSync/BlockPreparer.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFS.h"
#include "fileSync/S3Direct.h"

const ChunkData* MissingChunksReplyDirect::getNextElementToSend(ChunkList* chunks, bool first) {
    if (first) {
        mCurrent = mUrls.begin();
        // Forgets the last upload, so a new walk stores its first chunk again.
        mStoredIndex = -1;
    } else if (mCurrent != mUrls.end()) {
        ++mCurrent;
    }
    if (mCurrent == mUrls.end()) return nullptr;
    return chunks->findChunkByIndex(mCurrent->first);
}

int MissingChunksReplyDirect::getCurrentIndex() { return mCurrent == mUrls.end() ? -1 : mCurrent->first; }

void MissingChunksReplyDirect::storeChunk(Chunk* chunk) {
    const int index = getCurrentIndex();
    // Lets storeChunk run ahead of the send: the call from sendBlockToCloudStorage then finds the
    // chunk stored and returns.
    if (index == mStoredIndex) return;
    S3Direct storage;
    if (!storage.init()) throw Exception("No curl handle");
    storage.uploadChunk(chunk, index, getCurrentUrl());
    // Set after the upload, so one that throws can be tried again.
    mStoredIndex = index;
}

int MissingChunksReplyDirect::sendBlockToCloudStorage(int seq, CloudFolder* folder, int txId,
                                                      const PreparedBlock& block, CloudFS* cloudFS) {
    storeChunk(block.chunk.get());
    return cloudFS->BlockCommitDirectStorageAccess(
        seq, folder, txId, std::string(block.chunk->getChunkId(), ChunkMetaData::kChunkIdLength),
        block.chunk->getChunkLength());
}
