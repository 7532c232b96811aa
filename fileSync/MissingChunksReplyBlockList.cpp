#include "fileSync/MissingChunksReplyBlockList.h"

#include "fileSync/ChunkList.h"

const ChunkData* MissingChunksReplyBlockList::getNextElementToSend(ChunkList* chunks, bool first) {
    mPosition = first ? 0 : mPosition + 1;
    if (mPosition >= mIndices.size()) return nullptr;
    return chunks->findChunkByIndex(mIndices[mPosition]);
}

int MissingChunksReplyBlockList::getCurrentIndex() {
    return mPosition < mIndices.size() ? mIndices[mPosition] : -1;
}
