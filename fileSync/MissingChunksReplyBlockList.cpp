/*
 * Walks the missing indices with one cursor and sends the chunks through the portal as Block Puts.
 */
#include "fileSync/MissingChunksReplyBlockList.h"

#include "fileSync/BlockPreparer.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFS.h"

const ChunkData* MissingChunksReplyBlockList::getNextElementToSend(ChunkList* chunks, bool first) {
    // With first the walk restarts; otherwise the cursor moves on, even past the end, where
    // getCurrentIndex() answers -1.
    mPosition = first ? 0 : mPosition + 1;
    if (mPosition >= mIndices.size()) return nullptr;
    return chunks->findChunkByIndex(mIndices[mPosition]);
}

int MissingChunksReplyBlockList::getCurrentIndex() {
    return mPosition < mIndices.size() ? mIndices[mPosition] : -1;
}

int MissingChunksReplyBlockList::sendBlockToCloudStorage(int seq, CloudFolder* folder, int txId,
                                                         const PreparedBlock& block, CloudFS* cloudFS) {
    // The identifier is copied by length because it is raw bytes, which may include zeros.
    return cloudFS->BlockPut(seq, folder, txId, std::string(block.chunk->getChunkId(), ChunkMetaData::kChunkIdLength),
                             block.payload, KolpSender::Flush::Later);
}
