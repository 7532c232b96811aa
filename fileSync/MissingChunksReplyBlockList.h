/*
 * Keeps the indices in a vector with a cursor that getNextElementToSend moves and getCurrentIndex
 * reads.
 */
#pragma once
// Missing chunks as plain indices, in the order the portal gave them.
#include "fileSync/MissingChunksReplyBase.h"

#include <cstddef>
#include <vector>

class MissingChunksReplyBlockList : public MissingChunksReplyBase {
public:
    int sendBlockToCloudStorage(int seq, CloudFolder* folder, int txId, const PreparedBlock& block,
                                CloudFS* cloudFS) override;
    const ChunkData* getNextElementToSend(ChunkList* chunks, bool first) override;
    int getCurrentIndex() override;
    void addElement(int index) override { mIndices.push_back(index); }
    // An index that comes with a URL is ignored and does not count in getSize().
    void addElement(std::pair<int, std::string>) override {}
    int getSize() override { return static_cast<int>(mIndices.size()); }

    const std::vector<int>& getIndices() const { return mIndices; }

private:
    std::vector<int> mIndices;
    // A position in mIndices, not a chunk index: with {4, 9}, position 1 means chunk 9.
    size_t mPosition = 0;
};
