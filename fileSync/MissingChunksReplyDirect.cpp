#include "fileSync/MissingChunksReplyDirect.h"

#include "fileSync/ChunkList.h"

const ChunkData* MissingChunksReplyDirect::getNextElementToSend(ChunkList* chunks, bool first) {
    if (first)
        mCurrent = mUrls.begin();
    else if (mCurrent != mUrls.end())
        ++mCurrent;
    if (mCurrent == mUrls.end()) return nullptr;
    return chunks->findChunkByIndex(mCurrent->first);
}

int MissingChunksReplyDirect::getCurrentIndex() { return mCurrent == mUrls.end() ? -1 : mCurrent->first; }
