#pragma once
// Missing chunks with the storage URL each is uploaded to directly, walked
// in ascending index order; the first URL given for an index stays.
#include "fileSync/MissingChunksReplyBase.h"

#include <map>

class MissingChunksReplyDirect : public MissingChunksReplyBase {
public:
    int sendBlockToCloudStorage(int seq, CloudFolder* folder, int txId, const PreparedBlock& block,
                                CloudFS* cloudFS) override;
    bool carriesBlockPayload() const override { return false; }
    // PUT of the current chunk to its URL, once per entry.
    void storeChunk(Chunk* chunk) override;
    const ChunkData* getNextElementToSend(ChunkList* chunks, bool first) override;
    int getCurrentIndex() override;
    void addElement(int) override {}
    void addElement(std::pair<int, std::string> indexAndUrl) override { mUrls.insert(indexAndUrl); }
    int getSize() override { return static_cast<int>(mUrls.size()); }

    const std::map<int, std::string>& getUrls() const { return mUrls; }
    // The URL of the current entry; "" before the walk or past its end.
    std::string getCurrentUrl() const { return mCurrent == mUrls.end() ? std::string() : mCurrent->second; }

private:
    std::map<int, std::string> mUrls;
    std::map<int, std::string>::const_iterator mCurrent = mUrls.end();
    int mStoredIndex = -1;
};
