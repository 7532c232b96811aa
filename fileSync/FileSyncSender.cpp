// The middle stage of the upload pipeline: the missing-block sender.
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/MsgCode.h"
#include "common/UptimeWait.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/BlockPreparer.h"
#include "fileSync/Chunk.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/DummyChunk.h"
#include "fileSync/FileLockedHandler.h"
#include "fileSync/FileSync.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/MissingChunksReplyBase.h"
#include "fileSync/PortalErrorHandler.h"
#include "fileSync/SyncCacheReader_IF.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/UploadThreadLoop.h"

#include <openssl/rand.h>

#include <boost/thread/exceptions.hpp>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace {

// A file the sync cache already holds as refused by a policy rule.
constexpr int kSyncedRejected = 3;

}  // namespace

// Counts a part taken from the map until the sender is done with it.
class FileSync::InHand {
public:
    // The count is raised by sendMissingBlocks under the lock that takes the part from the map;
    // this object only takes care of lowering it, on each way out of the round, exceptions
    // included.
    explicit InHand(FileSync& owner) : mOwner(owner) {}
    ~InHand() {
        {
            // The inner block releases the mutex before the wake-up, so a woken thread does not
            // run straight into a lock still held here.
            std::lock_guard<std::mutex> lock(mOwner.mSeqMutex);
            --mOwner.mPartsInHand;
        }
        mOwner.mSeqCond.notify_all();
    }

private:
    FileSync& mOwner;
};

// Reads a part's missing chunks ahead of the sender and hands them to the
// preparer, as many at a time as its workers can take and its memory limit
// allows; a part of a few KiB is made on the sender's thread, where handing
// each chunk to a worker and taking it back would cost more wake-ups than
// making it. What is still pending when the part ends is dropped.
class FileSync::MissingChunkFeed {
public:
    // Keeps references to the part and to the list, so both must outlive the feed. The window of
    // pending chunks is the number of workers plus two: with 4 workers up to 6 chunks are read
    // ahead.
    MissingChunkFeed(FileSync& owner, SeqData& part, const MissingChunksReplyBase& reply,
                     const std::vector<const ChunkData*>& toSend)
        : mPreparer(*owner.mPreparer), mPart(part), mToSend(toSend), mPayloadWanted(reply.carriesBlockPayload()),
          mMostPending(madeHere(toSend) ? 0 : static_cast<size_t>(mPreparer.workers()) + 2) {}
    // The preparer belongs to the FileSync and serves one part after another. Without the
    // clearing, chunks left over from a part given up midway would come out as the first blocks of
    // the next part.
    ~MissingChunkFeed() { mPreparer.clear(); }
    MissingChunkFeed(const MissingChunkFeed&) = delete;
    MissingChunkFeed& operator=(const MissingChunkFeed&) = delete;

    // The next chunk of the list, in its order; called once per entry.
    std::unique_ptr<PreparedBlock> next() {
        // Nothing is read ahead in this mode: each call reads and prepares one chunk. A call
        // beyond the end of the list throws from at().
        if (mMostPending == 0) {
            std::unique_ptr<PreparedBlock> block = read(*mToSend.at(mNext++));
            mPreparer.prepareHere(*block);
            return block;
        }
        // Fills the window up before a block is taken. After a failed read no further chunk is
        // read, but the failed block itself is still submitted, so the sender first gets the good
        // chunks before it and then meets the failure in its place.
        while (mNext < mToSend.size() && !mReadFailed && mPreparer.pending() < mMostPending &&
               mPreparer.hasRoomFor(static_cast<size_t>(mToSend[mNext]->getLength())))
            mPreparer.submit(read(*mToSend[mNext++]));
        // The sender pairs this block with its own current chunk by order alone, so blocks must
        // leave in the order in which they were submitted.
        std::unique_ptr<PreparedBlock> block = mPreparer.takeOldest();
        if (!block) throw Exception("sendMissingBlocks: no chunk left to send");
        return block;
    }

    void giveBack(std::unique_ptr<PreparedBlock> block) { mPreparer.giveBack(std::move(block)); }

private:
    static constexpr long long kMadeHereBytes = 32 * 1024;

    // A single chunk is made here whatever its size, as there is nothing to run beside it.
    // Otherwise the sum decides: three chunks of 10000 bytes make 30000, under the 32768 allowed,
    // and stay here; four make 40000 and go to the workers.
    static bool madeHere(const std::vector<const ChunkData*>& toSend) {
        long long bytes = 0;
        for (const ChunkData* chunk : toSend) bytes += chunk->getLength();
        return toSend.size() < 2 || bytes <= kMadeHereBytes;
    }

    // Copies one chunk from the part's stream into a block, on the thread that calls next(), so
    // the workers get bytes and not the stream. A seek or read that fails is marked in the block;
    // a missing fingerprint or IV throws instead.
    std::unique_ptr<PreparedBlock> read(const ChunkData& chunk) {
        std::unique_ptr<PreparedBlock> block = mPreparer.emptyBlock();
        CloudFolder* folder = mPart.folder;
        block->folder = folder;
        std::memcpy(block->expectedId, chunk.getChunkId(), ChunkMetaData::kChunkIdLength);
        // A block counts as dummy if the whole part is a mock, or if the folder has mock files on
        // and the id is a dummy's. Such a block is excused from the fingerprint demanded below.
        block->dummy = mPart.mock ||
                       (folder->getMockFilesMode() >= 1 && DummyChunk::isDummyChunkId(chunk.getChunkId()));
        if (!block->dummy) {
            if (!chunk.getFingerprint())
                throw Exception("sendMissingBlocks: a chunk to send has no fingerprint of its bytes");
            block->expectedFingerprint = *chunk.getFingerprint();
        }
        block->payloadWanted = mPayloadWanted;
        // A fresh random IV per block that is encrypted; it travels with the
        // data. A folder that does not encrypt never reads it.
        if (folder->getAesEncryptKey() &&
            RAND_bytes(reinterpret_cast<unsigned char*>(block->iv), sizeof block->iv) != 1)
            throw Exception("No random IV");
        const int length = chunk.getLength();
        block->data.resize(static_cast<size_t>(length));
        if (mPart.stream->seekg(chunk.getOffset()) != 0) {
            BACKUP_TRACE("sendMissingBlocks: seek failed with %d on offset %lld\n", errno, chunk.getOffset());
            // Two marks with two readers: the one in the block tells sendPart to fail the file,
            // the one in the feed ends the reading ahead.
            block->readFailed = mReadFailed = true;
            return block;
        }
        int done = 0;
        // A read may return less than was asked for: of 4096 bytes it may give 3000 and then 1096.
        // Zero or a negative result ends the loop, and the length check below treats end of file
        // and error alike.
        while (done < length) {
            const int got = mPart.stream->read(block->data.data() + done, length - done);
            if (got <= 0) break;
            done += got;
        }
        if (done != length) {
            // A file cut short after chunking: its chunk cannot be sent.
            DlogFunc(DLOG_ERROR, "sendMissingBlocks: read %d of %d bytes at %lld\n", done, length, chunk.getOffset());
            block->readFailed = mReadFailed = true;
        }
        return block;
    }

    BlockPreparer& mPreparer;
    SeqData& mPart;
    const std::vector<const ChunkData*>& mToSend;
    const bool mPayloadWanted;
    // 0: each chunk is made on the sender's thread.
    const size_t mMostPending;
    // Index of the next chunk to read, not of the next to hand out: it runs ahead by the number of
    // chunks pending.
    size_t mNext = 0;
    bool mReadFailed = false;
};

// Decides whether a part's failure is reported and its file taken off the upload list, see
// handleFileException. Without a manager this holds even for a null part; with one, the part must
// have a callback and be of type 1 or 3.
bool FileSync::partReport(const SeqData* part, BackupThreadManagerIface* manager) const {
    if (!manager) return true;
    return part && part->callback && (part->type == 1 || part->type == 3);
}

void FileSync::threadSendMissingBlocks(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name) {
    // The lock is released at the end of this same statement. It serves as a gate: the thread goes
    // on once whoever holds the start lock has let go of it.
    if (manager) std::lock_guard<std::mutex> start(manager->getStartLock());
    UploadThreadEnds ends;
    // Runs with the two mutexes taken one after the other and not nested. Parts still in the map
    // are dropped, and both groups of waiters are woken to look at the new state.
    ends.finished = [this] {
        {
            std::lock_guard<std::mutex> lock(mSeqMutex);
            mSeqDataMap.clear();
            mSeqCond.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(mCommitMutex);
            mSenderFinished = true;
            mCommitCond.notify_all();
        }
        return getSenderStatus();
    };
    ends.stopped = [this] { handleSendMissingBlocksException(); };
    // Unlike a plain stop, a refusal carries the portal's code and text on, so that they can be
    // read after the threads have ended.
    ends.refused = [this](const MsgException& e) { handleSendMissingBlocksException(e.getCode(), e.getMessage()); };
    runBackupUploadThread("threadSendMissingBlocks", manager,
                          [&] { sendMissingBlocks(manager, callback, name, nullptr, nullptr); }, ends);
}

// Runs the same sender without a manager: failures are then always reported, and refusals also go
// to the error handler. The last argument reads the map of parts, which mSeqMutex guards.
void FileSync::threadCloudSyncSendMissingBlocks(SyncProgCallback* callback, PortalErrorHandler* errorHandler,
                                                SyncCacheReader_IF* reader) {
    runCloudSyncUploadThread(
        "threadCloudSyncSendMissingBlocks", mStop, mSenderThreadExited,
        [&] { sendMissingBlocks(nullptr, callback, "", errorHandler, reader); }, mSeqMutex, mSeqCond,
        [this] { return !mSeqDataMap.empty(); });
}

// Call with mSeqMutex held. The parts in the map less the queries still buffered are the queries
// already out: with 10 parts and 4 buffered, 6 are out, and a flush is granted only if that is
// below kQueriesInFlight. A grant resets the buffered count, so the caller must then really flush.
bool FileSync::claimQueryFlush() {
    if (static_cast<int>(mSeqDataMap.size()) - mQueriesBuffered >= kQueriesInFlight) return false;
    mQueriesBuffered = 0;
    return true;
}

// Returns a receiver that the caller owns, or null once the sender is to end, through a stop or
// because the uploads are finished and the map is empty. The mutex is held while state is tested
// and released around each call that may use the network.
KolpReceiver* FileSync::WaitForGetMissingBlocksReply() {
    std::unique_lock<std::mutex> lock(mSeqMutex);
    while (!mStop) {
        if (!mSeqDataMap.empty()) {
            // A reply in hand needs no flush; one to come may answer a
            // request still buffered. UploadFile flushes what it buffers
            // while the flag is up.
            const bool flush =
                !mCloudFS->isSyncReplyMultiWaiting(SyncDispatcher::kReplyQueueChunkQueries) && claimQueryFlush();
            // Raised under the same lock as the check of the buffered queries. A query buffered
            // after that check therefore meets the raised flag and is flushed by UploadFile;
            // otherwise the sender could wait for the reply to a request that has not gone out.
            mSenderAwaitsReply = true;
            lock.unlock();
            KolpReceiver* receiver = nullptr;
            try {
                if (flush) mCloudFS->flushRequests();
                receiver = mCloudFS->createSyncReplyMulti(SyncDispatcher::kReplyQueueChunkQueries);
            } catch (...) {
                lock.lock();
                mSenderAwaitsReply = false;
                // No reply can be waited for (no link bound yet): a failure of
                // no part, waited out. A lost link or a stop ends the loop.
                const CaughtFailure failure = CaughtFailure::current();
                if (failure.kind() != CaughtFailure::Kind::Failure) throw;
                DlogFunc(DLOG_DEBUG, "Waiting for a missing chunks reply failed: %s\n", failure.message().c_str());
                lock.unlock();
                // The pause is cut short by a stop. Afterwards the loop starts over and tests the
                // stop and the map again, as both may have changed meanwhile.
                rs_wait_uptime_on(mSeqMutex, mSeqCond, rs_uptime_ms(),
                                  static_cast<unsigned>(std::chrono::milliseconds(kReplyRetryPause).count()),
                                  [this] { return mStop.load(); });
                lock.lock();
                continue;
            }
            lock.lock();
            mSenderAwaitsReply = false;
            return receiver;
        }
        // Looked at only when the map is empty, so parts queued before the uploads finished are
        // still answered and sent first.
        if (mUploadFinished) {
            lock.unlock();
            // The run's last request: a failure of it ends the loop like the
            // failure of a part.
            CloudFolder* folder = mCloudFolder;
            if (folder && mCloudFS->portalV4()) mCloudFS->CommitTransaction(folder, 0, 1);
            DlogFunc(DLOG_DEBUG, "Send missing blocks thread finished (2)\n");
            mSenderFinished = true;
            wakeAll();
            return nullptr;
        }
        mSeqCond.notify_all();
        // Idle: what the last parts left buffered goes out first.
        lock.unlock();
        mCloudFS->flushRequests();
        lock.lock();
        // The state is tested again because the lock was released for the flush. A part queued in
        // that gap has already given its wake-up, and waiting without the test could sleep through
        // it. A wake-up without cause does no harm, as the outer loop tests everything anew.
        if (mSeqDataMap.empty() && !mUploadFinished && !mStop) mSeqCond.wait(lock);
    }
    lock.unlock();
    DlogFunc(DLOG_DEBUG, "Send missing blocks thread finished (1)\n");
    // Set before the wake-up, so that a thread woken by it already finds the sender finished.
    mSenderFinished = true;
    wakeAll();
    return nullptr;
}

// Handles one reply and its part per round. A failure that concerns one file is recorded and the
// loop goes on with the next part; a lost link, a cancellation, an internal error or a refusal of
// the whole run is thrown on and ends the loop.
void FileSync::sendMissingBlocks(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name,
                                 PortalErrorHandler* errorHandler, SyncCacheReader_IF* reader) {
    DlogFunc(DLOG_DEBUG, "Sender thread started\n");
    // A sender that ends on a failure or a stop leaves its unflushed blocks
    // unsent, with their files listed for the resumed run. One that ends with
    // the run's uploads keeps what UploadFile buffered meanwhile: those parts
    // wait in the map, and the next round flushes their requests.
    struct BufferedRequests {
        CloudFS& cloudFS;
        bool kept = false;
        ~BufferedRequests() {
            if (!kept) cloudFS.forgetBufferedRequests();
        }
    } buffered{*mCloudFS};
    long long total = 0;
    for (;;) {
        // Declared outside the try block so that the handlers below can still use the part. The
        // part also stays counted as in hand until its failure has been dealt with, since the
        // counter's guard goes only at the end of the round.
        std::unique_ptr<SeqData> part;
        std::unique_ptr<KolpReceiver> receiver;
        std::unique_ptr<InHand> inHand;
        try {
            receiver.reset(WaitForGetMissingBlocksReply());
            if (!receiver) {
                // Null has two causes. After a stop the buffered requests are to be forgotten;
                // after a normal end they are kept.
                buffered.kept = !mStop;
                return;
            }
            {
                // Taking the part and counting it happen under one lock, so another thread holding
                // that lock cannot find the part gone from the map and not yet counted.
                std::lock_guard<std::mutex> lock(mSeqMutex);
                part = mSeqDataMap.take(receiver->getSeq());
                if (part) ++mPartsInHand;
                mSeqCond.notify_all();
            }
            // A reply whose part is no longer in the map is passed over. Nothing was counted for
            // it, so no guard is made either.
            if (!part) continue;
            inHand = std::make_unique<InHand>(*this);
            if (!sendPart(receiver.get(), part, manager, callback, name, total)) {
                // The flush has to come before the return, because the guard above discards
                // whatever is still buffered when the function ends.
                mCloudFS->flushRequests();
                return;
            }
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            switch (failure.kind()) {
            case CaughtFailure::Kind::Connection:
                // The part is let go without handleFileException: the file is neither reported as
                // failed nor taken off the upload list, since the link failed and not the file.
                part.reset();
                throw IOException("Disconnected from portal", failure.asException());
            case CaughtFailure::Kind::Refused: {
                if (!part) throw;  // the closing commit was refused
                const int code = failure.code();
                DlogFunc(DLOG_ERROR, "Upload file %s failed with MsgException %s\n", part->name.c_str(),
                         failure.fullText().c_str());
                // Thrown on before any of the file's failure handling, so the file keeps its place
                // on the upload list for another try.
                if (manager && toMsgCode(code) == MsgCode::InvalidTransactionId) {
                    DlogFunc(DLOG_DEBUG, "Invalid transaction id, retrying file %s upload\n", part->name.c_str());
                    throw;
                }
                const long long folderId = part->folder->getFolderId();
                // A file with the path "docs" and the name "a.txt" is registered as "docs/a.txt",
                // one with an empty path as "a.txt".
                if (toMsgCode(code) == MsgCode::FileLocked && mFileLockedHandler)
                    mFileLockedHandler->registerLockedFile(folderId,
                                                           part->path.empty() ? part->name : part->path + "/" + part->name);
                bool skipSyncReport = false;
                if (errorHandler) {
                    // A file the cache already holds as rejected is not reported through
                    // fileSyncEnded again. If there is no reader or no value is found, the report
                    // is made.
                    int value = 0;
                    if (reader && reader->getFileSyncedValueByName(folderId, part->path, part->name, value))
                        skipSyncReport = value == kSyncedRejected;
                    errorHandler->updateFolderStatusAfterPortalError(folderId, part->path, part->name, code);
                }
                {
                    std::lock_guard<std::mutex> lock(mSeqMutex);
                    mPortalErrorCode = code;
                    mPortalErrorMsg = failure.message();
                    mSenderStatus = RS_SYNC_FAILED;
                }
                handleFileException(partReport(part.get(), manager), part, RS_SYNC_FAILED, failure.message(), name,
                                    manager, callback, code, skipSyncReport);
                // The file's failure has been handled by now. What is thrown on here are the codes
                // that concern the whole run; with other codes the next part follows.
                if (refusesRun(code)) throw;
                break;
            }
            case CaughtFailure::Kind::Canceled: {
                // The callback, if there is one, knows more exactly why the run was stopped;
                // without it the status is a plain cancellation.
                const eRSSyncStatus status =
                    part && part->callback ? part->callback->getSyncStatus() : RS_SYNC_CANCELLED;
                handleFileException(partReport(part.get(), manager), part, status, "", name, manager, callback,
                                    MSG_ERROR_UPLOAD_FAILED, false);
                throw;
            }
            case CaughtFailure::Kind::Permanent:
            case CaughtFailure::Kind::Failure:
                if (!part) throw;  // the closing commit failed
                handleFileException(partReport(part.get(), manager), part, RS_SYNC_FAILED, failure.message(), name,
                                    manager, callback, MSG_ERROR_UPLOAD_FAILED, false);
                break;
            case CaughtFailure::Kind::Locking:
            case CaughtFailure::Kind::Interrupted:
            case CaughtFailure::Kind::Unknown:
                // Treated as a fault of the program and not of the file: the file is failed like
                // any other, but the exception then ends the loop.
                handleFileException(partReport(part.get(), manager), part, RS_SYNC_FAILED,
                                    failure.is<boost::lock_error>() ? "Internal error - locking problem"
                                                                    : "Internal error - general exception",
                                    name, manager, callback, MSG_ERROR_UPLOAD_FAILED, false);
                throw;
            }
        }
    }
}

// Returns false if the sender must end and true if it may take the next part, which includes the
// case that this file alone has failed. On return the part may be null: dropped, or kept in
// mCommitsAfterParts until its file can be committed.
bool FileSync::sendPart(KolpReceiver* receiver, std::unique_ptr<SeqData>& part, BackupThreadManagerIface* manager,
                        SyncProgCallback* callback, const std::string& name, long long& total) {
    const bool report = partReport(part.get(), manager);
    CloudFolder* folder = part->folder;
    if (part->mapIndex == 0) part->startTime.setToNow();
    int txId = part->txId;
    std::unique_ptr<MissingChunksReplyBase> reply(
        mCloudFS->GetMissingChunksReply(receiver, txId, part->readTxId, mCloudFS->getDirectStorageMode()));
    if (!reply) {
        DlogFunc(DLOG_ERROR, "sendMissingBlocks: Upload file %s failed. Failed to create missing chunks object\n",
                 part->name.c_str());
        throw Exception("sendMissingBlocks: Failed to create missing chunks object");
    }
    // The chunks and the commit use the part's own transaction id, so the one that came with the
    // reply must be stored before the first chunk is sent.
    if (part->readTxId) part->txId = txId;
    BACKUP_TRACE("The number of chunks that should be send to cloud: %ld\n", static_cast<long>(reply->getSize()));
    // A chunk repeated in the part is one entry of its list: sent once.
    std::vector<const ChunkData*> toSend;
    {
        // The reply is walked twice. This walk gives the feed its list in advance; the sending
        // walk below must drop repeats in the same way, or the feed's blocks and the chunks would
        // no longer match.
        std::set<const ChunkData*> listed;
        for (const ChunkData* chunk = reply->getNextElementToSend(part->chunks.get(), true); chunk;
             chunk = reply->getNextElementToSend(part->chunks.get(), false))
            if (listed.insert(chunk).second) toSend.push_back(chunk);
    }
    MissingChunkFeed feed(*this, *part, *reply, toSend);
    int lastIndex = -1;
    long long sentBytes = 0;
    long long progressBytes = 0;
    long long lastEnd = 0;
    int position = 0;
    std::set<const ChunkData*> sent;
    for (const ChunkData* chunk = reply->getNextElementToSend(part->chunks.get(), true); chunk;
         chunk = reply->getNextElementToSend(part->chunks.get(), false)) {
        // Counts repeated entries too, because it is compared with the size of the whole reply. If
        // the last entry is a repeat, the report inside this loop is skipped for it and
        // SeqDataCompleted reports the remaining progress.
        ++position;
        lastIndex = reply->getCurrentIndex();
        if (!sent.insert(chunk).second) continue;
        std::unique_ptr<PreparedBlock> block = feed.next();
        const int length = chunk->getLength();
        // A failure in preparing is left for sendChunkToPeer to throw. Here only a file whose
        // bytes no longer match its chunks is sorted out: it fails alone, and the sender goes on.
        if (block->readFailed || (!block->failure && !block->idMatches)) {
            BACKUP_TRACE("sendMissingBlocks: chunk at %lld of %d bytes %s. Probably, file changed during processing\n",
                         chunk->getOffset(), length,
                         block->readFailed ? "could not be read" : "is not the bytes chunked");
            handleFileException(report, part, RS_SYNC_FAILED_LOCAL_FILE, "File changed during processing", name,
                                manager, callback, MSG_ERROR_UPLOAD_FAILED, false);
            return true;
        }
        if (sendChunkToPeer(folder, part->txId, *block, reply.get()) == -1) {
            stopSendingBlocks("Send missing blocks thread finished (4)", report, part, manager, callback, name);
            return false;
        }
        feed.giveBack(std::move(block));
        if (part->statistics) part->statistics->incrementTotalReqChunksSize(length);
        sentBytes += length;
        // Progress also counts the gap before a chunk, which the portal did not ask for. With
        // chunks of 100 bytes at 0 and 50 bytes at 300, the first adds 100 and the second 200 +
        // 50: progress is 350, while 150 bytes were sent.
        progressBytes += (chunk->getOffset() - lastEnd) + length;
        lastEnd = chunk->getOffset() + length;
        const bool lastMissing = position == reply->getSize();
        if (part->callback && (progressBytes > kProgressStep || lastMissing)) {
            // Passes the amounts since the last report, not sums, which is why both are set to
            // zero afterwards. A result other than 0 asks for a stop.
            const int rc = part->callback->updateTransferred("", 0, progressBytes, sentBytes);
            updateNumBytesSent(part->listKey, progressBytes);
            if (rc != 0) {
                stopSendingBlocks("Send missing blocks thread finished (5)", report, part, manager, callback, name);
                return false;
            }
            total += progressBytes;
            sentBytes = progressBytes = 0;
        }
    }
    std::string message;
    if (!SeqDataCompleted(part, lastIndex, progressBytes, total, message)) {
        stopSendingBlocks(message, report, part, manager, callback, name);
        return false;
    }
    return true;
}

// Sends one prepared block and records its request as awaiting a reply. Returns -1 if the sender
// is to stop.
int FileSync::sendChunkToPeer(CloudFolder* folder, int txId, const PreparedBlock& block, MissingChunksReplyBase* reply) {
    try {
        // An exception caught while the block was prepared is thrown here, on the sender's thread,
        // so it gets the same wrapping as a failed send.
        if (block.failure) std::rethrow_exception(block.failure);
        reply->storeChunk(block.chunk.get());
        const int seq = mCloudFS->getRequestNextSeq();
        {
            std::unique_lock<std::mutex> lock(mCommitMutex);
            waitForCommitRoom(lock);
            if (mStop) return -1;
            // Entered before the request is sent: a reply may arrive before the send returns and
            // must find its record. A stop is tested first, so that it leaves no record behind.
            mCommitTransactionSeqs[seq] = std::make_unique<CommitFileData>(seq, folder->getFolderId());
            ++mCommitsBeingAsked;
        }
        int result = 0;
        try {
            result = reply->sendBlockToCloudStorage(seq, folder, txId, block, mCloudFS);
        } catch (...) {
            // Both outcomes must be told to commitAsked, as the count raised above would otherwise
            // stay up after a failed send.
            commitAsked(seq, false);
            throw;
        }
        commitAsked(seq, true);
        return result;
    } catch (const IOException& e) {
        // Caught ahead of the general case and thrown on as the same type, so that the callers can
        // still tell an IO error from other failures.
        throw IOException("Failed to send chunk to server [IO error]", e);
    } catch (const Exception& e) {
        throw Exception("Failed to send chunk to server", e);
    }
}

// Finishes a part: reports the progress of the chunks behind the last one sent, then commits the
// file or leaves that to a later part. False means that the sender must stop, with the reason in
// message.
bool FileSync::SeqDataCompleted(std::unique_ptr<SeqData>& part, int lastIndex, long long progressBytes,
                                long long& total, std::string& message) {
    if (!part) return true;
    // With five chunks and a last missing index of 2, the lengths of chunks 3 and 4 are added. If
    // nothing was missing the index is -1 and the whole part counts.
    for (int i = lastIndex + 1; i < part->chunks->getCount(); ++i)
        progressBytes += part->chunks->findChunkByIndex(i)->getLength();
    if (part->callback) {
        const int rc = part->callback->updateTransferred("", 0, progressBytes, 0);
        updateNumBytesSent(part->listKey, progressBytes);
        if (rc != 0) {
            message = "Send missing blocks thread finished (6)";
            return false;
        }
    }
    total += progressBytes;
    const int listKey = part->listKey;
    if (part->commitAfterPart) {
        // A file's first part that is also its last leaves no other part of
        // it to wait for, and looking costs a pass over the map under the
        // lock UploadFile queues with.
        if (part->mapIndex > 0 && partsOfFileWaiting(listKey)) {
            mCommitsAfterParts[listKey] = std::move(part);
            return true;
        }
        // On failure the part is left in the caller's hands, whose stopSendingBlocks still needs
        // it.
        if (!commitFile(*part, message)) return false;
    }
    removeSeqData(part);
    auto waiting = mCommitsAfterParts.find(listKey);
    if (waiting == mCommitsAfterParts.end() || partsOfFileWaiting(listKey)) return true;
    // Taken out of the map before the commit, so the entry is gone whether the commit succeeds,
    // fails or throws.
    std::unique_ptr<SeqData> last = std::move(waiting->second);
    mCommitsAfterParts.erase(waiting);
    const bool committed = commitFile(*last, message);
    removeSeqData(last);
    return committed;
}

// Takes mSeqMutex itself, so it must not be called with that mutex held. The part being sent has
// already left the map and does not count as waiting.
bool FileSync::partsOfFileWaiting(int listKey) {
    std::lock_guard<std::mutex> lock(mSeqMutex);
    return mSeqDataMap.any([listKey](const SeqData& waiting) { return waiting.listKey == listKey; });
}

// Asks for the commit of a whole file, described by its last part. With a portal before V4 it
// first waits until no recorded request is outstanding, those of other files included; with V4 it
// asks at once.
bool FileSync::commitFile(const SeqData& last, std::string& message) {
    CloudFolder* folder = last.folder;
    if (!mCloudFS->portalV4()) {
        std::unique_lock<std::mutex> lock(mCommitMutex);
        if (!mCommitTransactionSeqs.empty() && !mStop) {
            // The replies waited for may answer blocks still buffered.
            lock.unlock();
            // Flushed without the mutex, so that the replies can be entered meanwhile. The loop
            // below tests the condition afresh once the lock is back.
            mCloudFS->flushRequests();
            lock.lock();
        }
        while (!mCommitTransactionSeqs.empty() && !mStop) mCommitCond.wait(lock);
        if (mStop) {
            message = "Send missing blocks thread finished (7)";
            return false;
        }
    }
    const int seq = mCloudFS->getRequestNextSeq();
    auto record = makeFileCommit(seq, last.txId, last.listKey, folder, last, last, last.startTime);
    // Flushed with the blocks, before the sender next waits.
    if (!requestFileCommit(std::move(record), folder, KolpSender::Flush::Later)) {
        message = "Send missing blocks thread finished (8)";
        return false;
    }
    return true;
}

// Ends the sending of a part when the sender has to stop, and leaves the part null. The status
// decides whether the file counts as stopped or is kept for a resumed run.
void FileSync::stopSendingBlocks(const std::string& message, bool report, std::unique_ptr<SeqData>& part,
                                 BackupThreadManagerIface* manager, SyncProgCallback* callback, const std::string& name) {
    DlogFunc(DLOG_DEBUG, "%s\n", message.c_str());
    if (part) mCommitsAfterParts.erase(part->listKey);
    const eRSSyncStatus status = part && part->callback ? part->callback->getSyncStatus() : RS_SYNC_CANCELLED;
    {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        mSenderStatus = status;
    }
    if (manager && (status == RS_SYNC_OK || status == RS_SYNC_FAILED)) {
        // Not the user's stop: the run ends because one of its threads failed,
        // and after a lost link it resumes. The file did not fail: it stays
        // on the list of files being uploaded, for the resumed run to send.
        {
            // Marks the file only if it is still the current one; by now UploadFile may have moved
            // on to another, which must not be marked.
            std::lock_guard<std::mutex> lock(mUploadListMutex);
            if (part && part->listKey == mCurrentListKey) mCurrentFileFailed = true;
        }
        removeSeqData(part);
        return;
    }
    handleFileException(report, part, status, "Upload file has been stopped", name, manager, callback,
                        MSG_ERROR_UPLOAD_FAILED, false);
}

// Records a file's failure and drops its part, which may be null. With report false the upload
// list and the manager's counters are left alone. Without a manager the end goes to fileSyncEnded,
// with one to fileEnded.
void FileSync::handleFileException(bool report, std::unique_ptr<SeqData>& part, eRSSyncStatus status,
                                   const std::string& message, const std::string& name, BackupThreadManagerIface* manager,
                                   SyncProgCallback* callback, int id, bool skipSyncReport) {
    (void)callback;
    // The file has failed: its last part must not commit it after all.
    if (part) mCommitsAfterParts.erase(part->listKey);
    if (part && mPortalSupportsMultipleUploads)
        mCloudFS->sendToPortalFileUploadFailed(part->guidGvsn, static_cast<MessageErrorTagID>(id));
    if (part) {
        std::lock_guard<std::mutex> lock(mUploadListMutex);
        if (part->listKey == mCurrentListKey) mCurrentFileFailed = true;
    }
    if (report) {
        if (part && !manager) {
            if (mPortalSupportsMultipleUploads && !skipSyncReport && part->callback)
                part->callback->fileSyncEnded({part->folder->getFolderId(), part->folder->getOwner()}, part->name,
                                              part->path, part->startTime, status, message, *part->statistics,
                                              part->isNew, 1);
            // Must come before removeSeqData, which frees the part that the key is read from.
            deleteFileFromUploadList(part->listKey);
            mLastFileStatus = status;
            removeSeqData(part);
            return;
        }
        if (part && manager && part->callback)
            part->callback->fileEnded(name, part->name, part->path, part->startTime, status, message,
                                      part->statistics ? *part->statistics
                                                       : FileSyncStatistics::dummyFileSyncStatistics,
                                      part->isNew);
        if (!part && !manager) {
            mLastFileStatus = status;
            return;
        }
        if (manager) {
            // The two counters are kept apart: a file that changed while being read counts as a
            // local failure, other failures as failed files, and a cancelled file as neither.
            if (status == RS_SYNC_FAILED_LOCAL_FILE) manager->incrementFailedLocalFiles();
            if (status == RS_SYNC_FAILED) manager->incrementFailedFiles();
        }
        if (part) deleteFileFromUploadList(part->listKey);
    }
    mLastFileStatus = status;
    removeSeqData(part);
}

// The part has already been taken from the map, so this only frees it and wakes the waiters. Null
// is allowed, as the part may have been dropped or put aside earlier.
void FileSync::removeSeqData(std::unique_ptr<SeqData>& part) {
    if (!part) return;
    mSeqCond.notify_all();
    part.reset();
}

void FileSync::handleSendMissingBlocksException() {
    {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        mSenderStatus = RS_SYNC_CANCELLED;
        // Set under mSeqMutex, so a thread that tests it under that lock before waiting cannot
        // miss the wake-up that follows.
        mStop = true;
        mSeqDataMap.clear();
    }
    mCommitsAfterParts.clear();
    wakeAll();
}

void FileSync::handleSendMissingBlocksException(int code, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(mSeqMutex);
        mSenderStatus = RS_SYNC_FAILED;
        // Code, text and status are stored together before the wake-up, so a woken thread that
        // sees the stop also finds its reason.
        mPortalErrorCode = code;
        mPortalErrorMsg = message;
        mStop = true;
        mSeqDataMap.clear();
    }
    mCommitsAfterParts.clear();
    wakeAll();
}
