/*
 * Runs chunk preparation on worker threads while handing results back in submission order. submit
 * charges a block and queues it as a Job; a worker marks it started, prepares it with the mutex
 * released, then marks it done; takeOldest waits on the front Job, and giveBack ends the charge
 * and may keep the buffers for emptyBlock. The queue, the Job flags, the spare blocks and the byte
 * sums are guarded by mMutex.
 */
#include "fileSync/BlockPreparer.h"

#include "fileSync/CloudFolder.h"
#include "fileSync/DummyChunk.h"

#include <sched.h>

#include <algorithm>

namespace {

size_t capacityOf(const PreparedBlock& block) { return block.data.capacity() + block.payload.bytes.capacity(); }

}  // namespace

BlockPreparer::BlockPreparer(EncryptHandlerFactory* factory, int workers, size_t memoryLimit)
    : mFactory(factory), mWorkerCount(std::max(1, workers)), mMemoryLimit(memoryLimit), mHere(factory) {}

// Workers look at mStopping only when no unstarted job is left, so jobs still queued are prepared
// before the joins return.
BlockPreparer::~BlockPreparer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWork.notify_all();
    for (std::thread& thread : mThreads) thread.join();
}

int BlockPreparer::defaultWorkers() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    // With 8 usable cores this gives 4, with 4 it gives 2; a failed affinity call counts as 1
    // core, and -1 is raised to 1.
    return std::clamp(usable - 2, 1, 4);
}

size_t BlockPreparer::memoryLimitFor(int maxChunksInMemoryKB) {
    if (maxChunksInMemoryKB <= 0) return kMemoryBudget;
    // Widened before the multiplication so that a large setting cannot overflow int. 4096 gives 4
    // MiB; 16384 is cut to the 8 MiB budget.
    return std::min(kMemoryBudget, static_cast<size_t>(maxChunksInMemoryKB) * 1024);
}

// Exceptions must not leave a worker thread, which would end the process, so they travel in
// block.failure. After a failed read chunk stays null and idMatches false.
void BlockPreparer::prepare(PreparedBlock& block, Tools& tools) {
    if (block.readFailed) return;
    try {
        make(block, tools);
    } catch (...) {
        block.failure = std::current_exception();
    }
}

void BlockPreparer::make(PreparedBlock& block, Tools& tools) {
    const int length = static_cast<int>(block.data.size());
    if (block.dummy) {
        block.chunk = std::make_unique<DummyChunk>(block.data.data(), length, block.expectedId);
        block.idMatches = true;
    } else {
        // The identifier was computed from the bytes as chunking read them:
        // it goes with these bytes only if they are the same.
        block.idMatches = tools.fingerprinter.of(block.data.data(), block.data.size()) == block.expectedFingerprint;
        // Changed bytes leave the block without chunk or payload; idMatches tells the sender why.
        if (!block.idMatches) return;
        block.chunk = std::make_unique<Chunk>(block.data.data(), length, block.expectedId);
    }
    if (block.payloadWanted) tools.writer.write(*block.folder, block.data.data(), length, block.iv, block.payload);
}

bool BlockPreparer::hasRoomFor(size_t length) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // A 1 MiB chunk is charged 2098176 bytes, so under 8 MiB three fit together and a fourth is
    // refused.
    return mBytesInHand == 0 || mBytesInHand + chargeOf(length) <= mMemoryLimit;
}

std::unique_ptr<PreparedBlock> BlockPreparer::emptyBlock() {
    std::unique_ptr<PreparedBlock> block;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSpare.empty()) return std::make_unique<PreparedBlock>();
        block = std::move(mSpare.back());
        mSpare.pop_back();
        mSpareBytes -= capacityOf(*block);
    }
    // The buffers are moved out before the reset, which would otherwise free them; the reset also
    // drops the old chunk, whose view of data would go stale.
    std::vector<char> data = std::move(block->data);
    std::vector<char> payload = std::move(block->payload.bytes);
    *block = PreparedBlock();
    data.clear();
    payload.clear();
    block->data = std::move(data);
    block->payload.bytes = std::move(payload);
    return block;
}

void BlockPreparer::giveBack(std::unique_ptr<PreparedBlock> block) {
    if (!block) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Bounded because clear() may have zeroed the sum already; an unsigned subtraction would wrap.
    mBytesInHand -= std::min(mBytesInHand, block->charge);
    block->charge = 0;
    const size_t capacity = capacityOf(*block);
    // As many as can be pending, and the one being sent.
    if (static_cast<int>(mSpare.size()) < mWorkerCount + 3 && mSpareBytes + capacity + mBytesInHand <= mMemoryLimit) {
        mSpareBytes += capacity;
        mSpare.push_back(std::move(block));
    }
}

void BlockPreparer::prepareHere(PreparedBlock& block) { prepare(block, mHere); }

void BlockPreparer::submit(std::unique_ptr<PreparedBlock> block) {
    auto job = std::make_unique<Job>();
    block->charge = chargeOf(block->data.size());
    job->block = std::move(block);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Charged without checking the limit: asking hasRoomFor first is the caller's part.
        mBytesInHand += job->block->charge;
        mPeakBytesInHand = std::max(mPeakBytesInHand, mBytesInHand);
        while (static_cast<int>(mThreads.size()) < mWorkerCount) {
            // Made here: the factory is the sender's.
            auto tools = std::make_shared<Tools>(mFactory);
            mThreads.emplace_back([this, tools] { work(*tools); });
        }
        mJobs.push_back(std::move(job));
    }
    mWork.notify_one();
}

std::unique_ptr<PreparedBlock> BlockPreparer::takeOldest() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mJobs.empty()) return nullptr;
    // Waits for the front even if later jobs are done, which keeps the order. The block stays
    // charged after it is taken.
    mDone.wait(lock, [this] { return mJobs.front()->done; });
    std::unique_ptr<Job> job = std::move(mJobs.front());
    mJobs.pop_front();
    return std::move(job->block);
}

size_t BlockPreparer::pending() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mJobs.size();
}

void BlockPreparer::clear() {
    std::unique_lock<std::mutex> lock(mMutex);
    // Unstarted jobs go first, so the wait covers only those a worker still points into.
    mJobs.erase(std::remove_if(mJobs.begin(), mJobs.end(), [](const std::unique_ptr<Job>& job) { return !job->started; }),
                mJobs.end());
    mDone.wait(lock, [this] {
        return std::all_of(mJobs.begin(), mJobs.end(), [](const std::unique_ptr<Job>& job) { return job->done; });
    });
    mJobs.clear();
    mBytesInHand = 0;
}

size_t BlockPreparer::bytesInHand() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytesInHand;
}

size_t BlockPreparer::peakBytesInHand() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeakBytesInHand;
}

void BlockPreparer::work(Tools& tools) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        Job* next = nullptr;
        mWork.wait(lock, [&] {
            for (const std::unique_ptr<Job>& job : mJobs)
                if (!job->started) {
                    next = job.get();
                    return true;
                }
            return mStopping;
        });
        if (!next) return;
        next->started = true;
        // next stays valid while unlocked: the deque owns Jobs by pointer, and takeOldest and
        // clear remove a started one only once it is done.
        lock.unlock();
        prepare(*next->block, tools);
        lock.lock();
        next->done = true;
        mDone.notify_all();
    }
}
