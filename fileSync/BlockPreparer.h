#pragma once
// The CPU work of sending missing chunks, spread over a few worker threads:
// the check that a chunk's bytes, read back from the file, are the bytes it
// was chunked from (a file rewritten since fails here), and the Block Put
// data (compression, encryption, digest). The sender reads the chunks and
// hands them in while hasRoomFor allows; it takes them back in the same
// order and sends them, so the requests go out as before while the next
// chunks are made.
//
// Memory: every chunk handed in is charged its bytes and room for its
// payload until it is given back (or cleared); hasRoomFor keeps that sum
// within the limit, except that one chunk always fits, so a chunk larger
// than the limit is still sent, alone. The workers start with the first
// chunk handed in and end with the object. One sender at a time; the folder
// of a chunk must outlive its preparation.
#include "fileSync/BlockPayload.h"
#include "fileSync/Chunk.h"
#include "fileSync/ChunkFingerprint.h"
#include "fileSync/ChunkMetaData.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CloudFolder;
class EncryptHandlerFactory;

struct PreparedBlock {
    // What the sender hands in.
    const CloudFolder* folder = nullptr;
    std::vector<char> data;
    char expectedId[ChunkMetaData::kChunkIdLength] = {};
    // The fingerprint taken when the chunk was cut; a mock chunk (dummy) has
    // none and its identifier is taken as it stands.
    ChunkFingerprint expectedFingerprint{};
    bool dummy = false;
    // False where the chunk goes to object storage, not in a Block Put.
    bool payloadWanted = true;
    char iv[16] = {};

    // The bytes could not be read back: the file is shorter now.
    bool readFailed = false;

    // What the preparation gives; chunk views data. A failure to make the
    // payload is kept for the sender to raise.
    std::unique_ptr<Chunk> chunk;
    bool idMatches = false;
    BlockPayload payload;
    std::exception_ptr failure;

    // The preparer's: what the block is charged while in hand.
    size_t charge = 0;
};

class BlockPreparer {
public:
    // Room for the payload of a chunk beyond its own length: the gzip
    // header and trailer, stored-block headers, the cipher's IV and padding.
    static constexpr size_t kPayloadSlack = 1024;
    // The most memory chunks in hand may take whatever the settings allow:
    // the agent's whole footprint stays small.
    static constexpr size_t kMemoryBudget = 8u << 20;

    // memoryLimit: bytes of chunks and payloads in hand at once.
    BlockPreparer(EncryptHandlerFactory* factory, int workers, size_t memoryLimit);
    ~BlockPreparer();
    BlockPreparer(const BlockPreparer&) = delete;
    BlockPreparer& operator=(const BlockPreparer&) = delete;

    // Worker threads for the cores this process may run on, leaving one
    // for the sender and one for the chunker; at least 1, at most 4.
    static int defaultWorkers();
    // The limit for the maxChunksInMemoryKB setting: the smaller of it and
    // the budget; the budget alone when it is not set (0 or less).
    static size_t memoryLimitFor(int maxChunksInMemoryKB);
    // What one chunk of length bytes is charged while in hand.
    static size_t chargeOf(size_t length) { return 2 * length + kPayloadSlack; }

    int workers() const { return mWorkerCount; }
    size_t memoryLimit() const { return mMemoryLimit; }
    // Whether a chunk of length bytes may be handed in now: nothing is in
    // hand, or its charge fits beside what is.
    bool hasRoomFor(size_t length) const;
    // A block to fill, with the buffers of one given back before: fresh
    // pages for every chunk would cost a page fault per 4 KiB. Spare
    // buffers are kept only while they and the charges fit the limit.
    std::unique_ptr<PreparedBlock> emptyBlock();
    // Ends the charge of a block handed in.
    void giveBack(std::unique_ptr<PreparedBlock> block);
    void submit(std::unique_ptr<PreparedBlock> block);
    // The oldest block handed in, once prepared; null when none is pending.
    std::unique_ptr<PreparedBlock> takeOldest();
    size_t pending() const;
    // Forgets every pending block, waiting for those being prepared, and
    // ends every charge: the caller holds none of its blocks any more.
    void clear();
    // Prepares on the calling thread, without a charge.
    void prepareHere(PreparedBlock& block);

    // The bytes charged now, and the most charged at once so far.
    size_t bytesInHand() const;
    size_t peakBytesInHand() const;

private:
    struct Job {
        std::unique_ptr<PreparedBlock> block;
        bool started = false;
        bool done = false;
    };
    // What a thread needs to prepare blocks.
    struct Tools {
        explicit Tools(EncryptHandlerFactory* factory) : writer(factory) {}
        BlockPayloadWriter writer;
        ChunkFingerprinter fingerprinter;
    };

    void work(Tools& tools);
    static void prepare(PreparedBlock& block, Tools& tools);
    static void make(PreparedBlock& block, Tools& tools);

    EncryptHandlerFactory* mFactory;
    const int mWorkerCount;
    const size_t mMemoryLimit;
    Tools mHere;
    mutable std::mutex mMutex;
    std::condition_variable mWork;
    std::condition_variable mDone;
    std::deque<std::unique_ptr<Job>> mJobs;
    std::vector<std::unique_ptr<PreparedBlock>> mSpare;
    size_t mBytesInHand = 0;
    // The buffers' capacity of the spare blocks.
    size_t mSpareBytes = 0;
    size_t mPeakBytesInHand = 0;
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};
