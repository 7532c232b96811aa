// The walk of the two missing-chunk reply forms over a part's chunk list.
#include "fileSync/ChunkList.h"
#include "fileSync/MissingChunksReplyBlockList.h"
#include "fileSync/MissingChunksReplyDirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Chunk i has length 100 + i, so a length alone tells which chunk was handed out: 103 is chunk 3.
// The 20 equal letters differ from chunk to chunk as well.
ChunkList fiveChunks() {
    ChunkList chunks;
    for (int i = 0; i < 5; ++i) chunks.addChunk(ChunkData(std::string(20, char('a' + i)).data(), 100 + i, i * 1000));
    return chunks;
}

// The chunk lengths walked, which name the chunk indices.
std::vector<int> walk(MissingChunksReplyBase& reply, ChunkList& chunks, std::vector<int>* indices = nullptr) {
    std::vector<int> lengths;
    // True starts a walk at the first element and false goes on from the last one; a null chunk
    // ends it.
    for (const ChunkData* chunk = reply.getNextElementToSend(&chunks, true); chunk;
         chunk = reply.getNextElementToSend(&chunks, false)) {
        lengths.push_back(chunk->getLength() - 100);
        // The index belongs to the chunk handed out last, so it is read before the next call moves
        // on.
        if (indices) indices->push_back(reply.getCurrentIndex());
    }
    return lengths;
}

// This form keeps the order and the duplicates it was given. The element that comes with a URL is
// not taken, so four calls leave a size of 3.
TEST(MissingChunksReplyTest, BlockListWalksTheIndicesAsGiven) {
    ChunkList chunks = fiveChunks();
    MissingChunksReplyBlockList reply;
    reply.addElement(4);
    reply.addElement(1);
    reply.addElement(4);
    reply.addElement(std::make_pair(2, std::string("https://s/2")));
    EXPECT_EQ(reply.getSize(), 3);
    std::vector<int> indices;
    EXPECT_EQ(walk(reply, chunks, &indices), (std::vector<int>{4, 1, 4}));
    EXPECT_EQ(indices, (std::vector<int>{4, 1, 4}));
    // Once the walk has run off the end there is no current element, which the index shows as -1.
    EXPECT_EQ(reply.getCurrentIndex(), -1);
}

// This form sorts by index and holds an index once. Of 4A, 1B, 4C and a bare 3, the second URL for
// 4 is dropped and so is the 3 without a URL, which leaves 1B and 4A.
TEST(MissingChunksReplyTest, DirectWalksByIndexAndKeepsTheFirstUrl) {
    ChunkList chunks = fiveChunks();
    MissingChunksReplyDirect reply;
    reply.addElement(std::make_pair(4, std::string("A")));
    reply.addElement(std::make_pair(1, std::string("B")));
    reply.addElement(std::make_pair(4, std::string("C")));
    reply.addElement(3);
    EXPECT_EQ(reply.getSize(), 2);
    std::vector<std::string> urls;
    for (const ChunkData* chunk = reply.getNextElementToSend(&chunks, true); chunk;
         chunk = reply.getNextElementToSend(&chunks, false))
        urls.push_back(std::to_string(reply.getCurrentIndex()) + reply.getCurrentUrl());
    EXPECT_EQ(urls, (std::vector<std::string>{"1B", "4A"}));
}

// The very first call must answer null, although the chunk list itself has five chunks.
TEST(MissingChunksReplyTest, EmptyRepliesWalkNothing) {
    ChunkList chunks = fiveChunks();
    MissingChunksReplyBlockList list;
    MissingChunksReplyDirect direct;
    EXPECT_TRUE(walk(list, chunks).empty());
    EXPECT_TRUE(walk(direct, chunks).empty());
}

}  // namespace
