/*
 * Carries many numbered requests and replies over one connection. A request enters its sequence in
 * the device table, its sender writes through mOutWrapper under mSendLock, and the reply is
 * awaited by number, through a reply queue or as one of a set; portal requests wait in
 * mPendingPortalRequests. mMapLock guards the tables and the waiter lists. start() binds the
 * streams and launches the reader thread, and stop() takes them down and empties the tables. Waits
 * end when the state leaves WAITING, and a reference count puts off deletion while senders or
 * receivers are out.
 */
#include "fileSync/SyncDispatcher.h"

#include "common/BoostThread.h"
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Threads.h"
#include "common/Uptime.h"
#include "fileSync/KOLPOutputStream.h"
#include "fileSync/ThrottledInputStream.h"
#include "libagent/IRequestInQueue.h"
#include "libagent/RequestHandler.h"
#include "libmodules/LogFuncs_common.h"

#include <boost/bind/bind.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

namespace {

using WakeList = std::vector<std::shared_ptr<std::condition_variable>>;

// Keeps a set waiter's condition in the list while it waits.
class SetWaiter {
public:
    // Constructor and destructor change the list without locking, so the object has to live
    // entirely inside a hold of mMapLock.
    SetWaiter(WakeList& list, std::shared_ptr<std::condition_variable> wake) : mList(list), mWake(std::move(wake)) {
        mList.push_back(mWake);
    }
    // Found by pointer, so with several set waiters listed each takes out its own condition.
    ~SetWaiter() { mList.erase(std::find(mList.begin(), mList.end(), mWake)); }
    SetWaiter(const SetWaiter&) = delete;
    SetWaiter& operator=(const SetWaiter&) = delete;

private:
    WakeList& mList;
    std::shared_ptr<std::condition_variable> mWake;
};

// Carries a keep-alive from sendKeepAlive to the worker's queue. It holds a plain pointer to the
// dispatcher, so it must not run after the dispatcher is gone.
class KeepAliveRequest : public IRequestInQueue {
public:
    explicit KeepAliveRequest(SyncDispatcher* dispatcher) : mDispatcher(dispatcher) {}
    int execute() override {
        mDispatcher->actualSendKeepAlive();
        return 0;
    }

private:
    SyncDispatcher* mDispatcher;
};

const char* initiatorName(KolpInitiator initiator) { return initiator == DEVICE ? "DEVICE" : "PORTAL"; }

// A plain Exception with another's message and full text.
class SameTextException : public Exception {
public:
    // The base constructor gets the message alone, so the full text is copied over separately.
    explicit SameTextException(const Exception& e) : Exception(e.getMessage()) { mFullText = e.getFullText(); }
};

}  // namespace

SyncDispatcher::SyncDispatcher(ThrottledInputStream* throttle) : mThrottle(throttle) {
    // waitForMultiReply and isMultiReplyWaiting search this map without mMapLock, so its keys must
    // not change while the dispatcher is in use.
    mReplyQueues[kReplyQueueChunkQueries] = std::make_unique<ConcurrentQueue<int>>();
    mReplyQueues[kReplyQueueUploads] = std::make_unique<ConcurrentQueue<int>>();
}

SyncDispatcher::~SyncDispatcher() {
    for (auto& queue : mReplyQueues) queue.second->stop();
    mKeepAliveWorker.reset();
}

void SyncDispatcher::setManagementReceiver(ManagementHandlerCallback* receiver) { mManagementReceiver = receiver; }

void SyncDispatcher::setTunnelReceiver(ManagementHandlerCallback* receiver) { mTunnelReceiver = receiver; }

void SyncDispatcher::setSyncRequestCondition(std::condition_variable* condition, std::mutex* mutex) {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        mSyncRequestCondition = condition;
        mSyncRequestMutex = mutex;
        // Only noted here and signalled after the block, because signalSyncRequest takes mMapLock
        // again and a std::mutex is not recursive.
        waiting = !mPendingPortalRequests.empty();
    }
    // Requests that came before the condition was set were told to no one.
    if (waiting) signalSyncRequest();
}

void SyncDispatcher::signalSyncRequest() {
    // The pointers are copied out so that the waiters' mutex is not locked while mMapLock is held.
    // A worker that calls isBackupRequestWaiting under its own mutex takes the two in the opposite
    // order, and the threads could block each other.
    std::condition_variable* condition = nullptr;
    std::mutex* mutex = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        condition = mSyncRequestCondition;
        mutex = mSyncRequestMutex;
    }
    if (!condition || !mutex) return;
    // Passing through the waiters' mutex orders the request before any look
    // under it; waking after letting it go keeps the woken worker from
    // blocking at once on the mutex this thread still holds.
    { std::lock_guard<std::mutex> lock(*mutex); }
    condition->notify_one();
}

void SyncDispatcher::increaseRefCounter() {
    std::lock_guard<std::mutex> lock(mRefLock);
    ++mRefCount;
}

// Gives back one reference and deletes the dispatcher if it was the last one and destroy() has
// been called. The caller must not hold mMapLock and must not count on the object afterwards.
void SyncDispatcher::decreaseRefCounter() {
    bool remove = false;
    {
        std::lock_guard<std::mutex> lock(mRefLock);
        // Compares the count before the decrement: with one holder left, 1 <= 1 holds and the
        // count drops to 0. The decrement comes first in the expression, so it happens whether or
        // not a deletion is pending.
        remove = mRefCount-- <= 1 && mDeletePending;
        // Cleared under the lock, so that a single caller goes on to delete.
        if (remove) mDeletePending = false;
    }
    // Outside the block because the lock must be released before the mutex it holds is destroyed.
    if (remove) {
        DlogFunc(DLOG_DEBUG, "Delete SyncDispatcher\n");
        delete this;
    }
}

// Stands in for delete, so the dispatcher has to be created with new. While references are out it
// merely marks the object, and the decreaseRefCounter that returns the last one deletes it.
void SyncDispatcher::destroy() {
    {
        std::lock_guard<std::mutex> lock(mRefLock);
        if (mRefCount >= 1) {
            DlogFunc(DLOG_DEBUG, "Wait b4 delete SyncDispatcher\n");
            mDeletePending = true;
            return;
        }
    }
    DlogFunc(DLOG_DEBUG, "Delete SyncDispatcher\n");
    delete this;
}

bool SyncDispatcher::getCloseFlag() {
    std::lock_guard<std::recursive_mutex> lock(mCloseLock);
    return mAboutToStop;
}

void SyncDispatcher::setCloseFlag(bool value) {
    std::lock_guard<std::recursive_mutex> lock(mCloseLock);
    mAboutToStop = value;
}

void SyncDispatcher::start(InputStream* in, OutputStream* out, DispatcherCallback* cb) {
    {
        std::lock_guard<std::mutex> lock(mStreamLock);
        mInWrapper.bindLocked(in);
        mOutWrapper.bindLocked(out);
    }
    for (auto& queue : mReplyQueues) queue.second->start();
    // Bytes come from the connection through mHeard and, when there is a throttle, through
    // mThrottle on top of it. The reader thread gets the upper end as its source in both cases.
    if (mThrottle) mThrottle->setInputStream(&mHeard);
    if (mReaderThread) {
        mReaderThread.reset();
        if (!mReaderFinished) DlogFunc(DLOG_ERROR, "SyncDispatcher: start called while read stream thread was active\n");
    }
    mReaderFinished = false;
    mKeepAliveAnswered = false;
    mHeard.bind(in);
    InputStream* source = mThrottle ? static_cast<InputStream*>(mThrottle) : &mHeard;
    boost::function<void()> body = [this, source, cb] { ThreadReadStream(source, cb); };
    sigset_t old;
    // A new thread inherits the signal mask of its creator. Blocking signals just around the
    // creation gives the reader a blocked mask, and this thread then gets its old one back.
    block_all_signals(&old);
    mReaderThread = std::make_unique<BoostThread>(body);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    setCloseFlag(false);
    updateWaitForReplyState(WAITING);
}

// The close flag goes up first, so that sendKOLPData refuses new data and creation failures from
// here on are not logged. Entries lose their handlers and have their message queues closed but
// stay in the tables; stop() removes them.
void SyncDispatcher::aboutToStop() {
    setCloseFlag(true);
    std::lock_guard<std::mutex> lock(mMapLock);
    for (auto& item : mMapDeviceRequests) {
        item.second.handler.reset();
        if (item.second.stream) item.second.stream->closeMsgQueue();
    }
    for (auto& item : mMapPortalRequests)
        if (item.second.stream) item.second.stream->closeMsgQueue();
}

// The order matters: the streams are unbound, the reader thread is joined, the queues are stopped,
// and only then are the tables emptied, so the reader cannot add entries behind the clean-up.
void SyncDispatcher::stop() {
    {
        std::lock_guard<std::mutex> lock(mStreamLock);
        mInWrapper.bindLocked(nullptr);
        mOutWrapper.bindLocked(nullptr);
    }
    if (mReaderThread) {
        wakeAllWaiters();
        mReaderThread->mThread->interrupt();
        mReaderThread->mThread->join();
        mReaderThread.reset();
        mReaderFinished = false;
    }
    closeWaitingThreads();
    mManagementReceiver = nullptr;
    // References are counted under mMapLock and given back after it, because decreaseRefCounter
    // may delete the dispatcher and the mutex with it.
    int releases = 0;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        for (KolpInitiator initiator : {DEVICE, PORTAL}) {
            // The numbers are copied first because closeSeqHelper erases from the very table they
            // come from.
            std::vector<int> numbers;
            for (const auto& item : table(initiator)) numbers.push_back(item.first);
            for (int seq : numbers) {
                try {
                    if (closeSeqHelper(seq, initiator, OUTPUT_STREAM, true)) ++releases;
                } catch (const Exception& e) {
                    // One sequence that fails to close does not keep the others from being closed.
                    DlogFunc(DLOG_ERROR, "stop: Exception (%s) when closing seq %d for %s requests\n", e.what(), seq,
                             initiator == DEVICE ? "device" : "portal");
                }
            }
        }
        mPendingPortalRequests.clear();
        mNextSeq = 1;
        // -1 matches no sequence number, so the repeat check in getNextSeqLocked starts afresh
        // with the numbering.
        mLastReturnedSeq = -1;
    }
    for (int i = 0; i < releases; ++i) decreaseRefCounter();
}

int SyncDispatcher::getNextSeq() {
    std::lock_guard<std::mutex> lock(mMapLock);
    return getNextSeqLocked();
}

// Picks the next number that has no entry in the device table, starting at mNextSeq. mMapLock must
// be held.
int SyncDispatcher::getNextSeqLocked() {
    // A uint16_t has 65536 values. Below that many entries at least one number is free, so the
    // search that follows must end.
    if (mMapDeviceRequests.size() >= 65536) {
        DlogFunc(DLOG_ERROR, "mMapDeviceRequests is full (size=%ld)\n", static_cast<long>(mMapDeviceRequests.size()));
        throw Exception("Device Requests map is full");
    }
    const uint16_t first = mNextSeq;
    // The type wraps by itself: starting at 65534 with 65534 and 65535 taken, the search goes on
    // at 0.
    uint16_t candidate = first;
    while (mMapDeviceRequests.count(candidate)) ++candidate;
    mNextSeq = static_cast<uint16_t>(candidate + 1);
    // The same number comes up twice running when it is the only free one and its first taker has
    // not entered it in the table. Handing it out again would put two requests on one sequence.
    if (candidate == mLastReturnedSeq) {
        DlogFunc(DLOG_ERROR, "mMapDeviceRequests is full (already returned the last available seq %d)\n", candidate);
        throw Exception("Device Requests map is full (last seq was already returned)");
    }
    mLastReturnedSeq = candidate;
    // Starting at 10 and ending at 13, the log names entries 10-12.
    if (candidate != first)
        DlogFunc(DLOG_INFO, "Entries %d-%d were already full in device requests map\n", first,
                 static_cast<uint16_t>(candidate - 1));
    return candidate;
}

KolpSender* SyncDispatcher::createKolpSender(KolpInitiator initiator, OutputStream* out, int seq, int dataFrameType) {
    std::unique_ptr<KOLPOutputStream> stream;
    try {
        // Without a stream of its own the sender writes to mOutWrapper. It gets the same mSendLock
        // that sendKOLPData holds while writing, as both share the connection.
        stream = std::make_unique<KOLPOutputStream>(static_cast<unsigned short>(seq), out ? out : &mOutWrapper,
                                                    &mSendLock, dataFrameType);
    } catch (const IOException&) {
        // Passed on unwrapped, so that rethrowCreateFailure still sees a connection failure.
        throw;
    } catch (const Exception& e) {
        throw Exception("Create request failure", e);
    }
    return new KolpSender(seq, initiator, stream.release(), this);
}

// Inside a catch: gives up the reference the failed creation took, logs
// unless closing, and rethrows a connection failure or what is no Exception
// as it is, any other as the creation's own failure.
void SyncDispatcher::rethrowCreateFailure(const char* what) {
    const CaughtFailure failure = CaughtFailure::current();
    decreaseRefCounter();
    const std::string kind = std::string("Create ") + what + " failure";
    if (failure.kind() == CaughtFailure::Kind::Connection) {
        if (!getCloseFlag())
            DlogFunc(DLOG_ERROR, "%s with IO exception %s\n", kind.c_str(), failure.message().c_str());
        throw;
    }
    if (!failure.isException()) {
        if (!getCloseFlag()) DlogFunc(DLOG_ERROR, "%s with general exception\n", kind.c_str());
        throw;
    }
    if (!getCloseFlag()) DlogFunc(DLOG_ERROR, "%s with exception %s\n", kind.c_str(), failure.message().c_str());
    throw Exception(kind, failure.asException());
}

// Enters the sequence in the table before the sender exists, so that a reply cannot come for a
// number the table does not know. A seq of -1 asks for a free number.
KolpSender* SyncDispatcher::createRequest(OutputStream* out, int seq, int replyQueue, SyncReplyHandler_IF* handler) {
    // Owned from the first line on, so the handler is freed if something raises before it moves
    // into the table.
    std::unique_ptr<SyncReplyHandler_IF> ownedHandler(handler);
    try {
        {
            std::lock_guard<std::mutex> lock(mMapLock);
            // Picked and entered under one hold of the lock, so no other request can slip in with
            // the same number.
            if (seq == -1) seq = getNextSeqLocked();
            auto inserted = mMapDeviceRequests.emplace(seq, replyMapData_t());
            // emplace leaves an existing entry alone, so a number in use raises and the request
            // already waiting under it keeps its data.
            if (!inserted.second)
                throw Exception("Failed to create request - another request exists with the seq  " + std::to_string(seq));
            inserted.first->second.replyQueue = replyQueue;
            inserted.first->second.handler = std::move(ownedHandler);
        }
        return createKolpSender(DEVICE, out, seq, KOLPOutputStream::kRequestData);
    } catch (...) {
        rethrowCreateFailure("request");
    }
}

KolpSender* SyncDispatcher::createResponse(int seq) {
    try {
        return createKolpSender(PORTAL, nullptr, seq, KOLPOutputStream::kReplyData);
    } catch (...) {
        rethrowCreateFailure("response");
    }
}

// Gives back the sender's reference. For an agent-opened request with a positive timeout it first
// starts the reply clock by setting lastActivity and replyTimeout. A sequence that has already
// left the table is not an error here.
void SyncDispatcher::closeRequest(int seq, KolpInitiator initiator, long timeoutSeconds) {
    if (initiator == DEVICE && timeoutSeconds > 0) {
        std::lock_guard<std::mutex> lock(mMapLock);
        auto found = mMapDeviceRequests.find(seq);
        if (found != mMapDeviceRequests.end()) {
            found->second.lastActivity = rs_uptime();
            found->second.replyTimeout = timeoutSeconds;
        }
    }
    // Comes after the lock's scope, since this call may delete the dispatcher.
    decreaseRefCounter();
}

bool SyncDispatcher::isReplyTimed(int seq) {
    std::lock_guard<std::mutex> lock(mMapLock);
    const auto found = mMapDeviceRequests.find(seq);
    // A lastActivity above 0 means the clock is running; closeSeqHelper puts it back to 0 when the
    // output side is closed.
    return found != mMapDeviceRequests.end() && found->second.lastActivity > 0;
}

// Needs mMapLock, and the pointer is good only while the lock is held, because another thread may
// erase the entry once it is free.
replyMapData_t* SyncDispatcher::getReplyData(int seq, KolpInitiator initiator) {
    auto& map = table(initiator);
    auto found = map.find(seq);
    if (found == map.end())
        throw NotFoundException(std::string("getReplyData: initiator = ") + initiatorName(initiator) +
                                ": Failed to find map entry for sequence " + std::to_string(seq));
    return &found->second;
}

KolpReceiver* SyncDispatcher::createKolpReceiver(int seq, KolpInitiator initiator, replyMapData_t* entry) {
    if (!entry->stream) throw NotFoundException("No reply stream for sequence " + std::to_string(seq));
    // closeSeqHelper reads this mark to tell whether a receiver holds a reference that must be
    // given back.
    entry->stream->getInputStream()->setUsed();
    return new KolpReceiver(seq, initiator, entry->stream->getInputStream(), this);
}

// Gives back the reference, as no receiver will come into being to do so, and raises the failure
// anew under the same kind: connection, not found or cancelled. Callers can therefore still catch
// by type.
void SyncDispatcher::rethrowWaitFailure(std::exception_ptr failure) {
    // The callers take mMapLock inside their try blocks, so it is already free when this runs.
    decreaseRefCounter();
    try {
        // Raised and caught again to make it the current exception, which CaughtFailure::current()
        // examines.
        std::rethrow_exception(failure);
    } catch (...) {
        const CaughtFailure caught = CaughtFailure::current();
        if (!caught.isException()) throw;
        if (caught.kind() == CaughtFailure::Kind::Connection) throw IOException(caught.message(), caught.asException());
        if (caught.is<NotFoundException>()) throw NotFoundException(caught.message(), caught.asException());
        if (caught.kind() == CaughtFailure::Kind::Canceled)
            throw CancelRequetException(caught.message(), caught.asException());
        throw SameTextException(caught.asException());
    }
}

void SyncDispatcher::validateWaitForReplyState() {
    // Read once, so that both tests judge the same value.
    const int state = mWaitState;
    if (state == CANCELLED) throw CancelRequetException("Request canceled");
    if (state == CONNECTION_FAILED) throw IOException("Connection failure");
}

bool SyncDispatcher::takesRequests() { return mWaitState == WAITING && !getCloseFlag(); }

// Blocks until the sequence is marked as replied or the wait state changes. The condition is
// shared, so a thread that is about to notify it keeps it alive even if this call has returned.
KolpReceiver* SyncDispatcher::waitForReply(int seq) {
    try {
        const auto wake = std::make_shared<std::condition_variable>();
        std::unique_lock<std::mutex> lock(mMapLock);
        replyMapData_t* entry = getReplyData(seq, DEVICE);
        while (!entry->replied && mWaitState == WAITING) {
            entry->waiter = wake;
            wake->wait(lock);
            // wait() lets the lock go, so the old pointer may be dangling by now. Looking the
            // entry up again raises NotFoundException when the sequence was removed meanwhile.
            entry = getReplyData(seq, DEVICE);
        }
        // Checked before the reply is handed out, so a cancelled wait raises even if the reply has
        // arrived.
        validateWaitForReplyState();
        return createKolpReceiver(seq, DEVICE, entry);
    } catch (...) {
        rethrowWaitFailure(std::current_exception());
    }
}

bool SyncDispatcher::hasReply(int seq) {
    std::lock_guard<std::mutex> lock(mMapLock);
    const auto found = mMapDeviceRequests.find(seq);
    return found != mMapDeviceRequests.end() && found->second.replied;
}

KolpReceiver* SyncDispatcher::waitForMultiReply(int replyQueue) {
    try {
        auto queue = mReplyQueues.find(replyQueue);
        if (queue == mReplyQueues.end()) throw Exception("No queue exists to handle the reply");
        int seq = -1;
        // Blocks without mMapLock, which leaves the tables free for other threads while this one
        // waits.
        const bool stopped = queue->second->pop(seq);
        std::unique_lock<std::mutex> lock(mMapLock);
        replyMapData_t* entry = nullptr;
        // A stopped queue yields no usable number, so nothing is looked up. The state check then
        // raises for a cancellation or a lost connection, and if the state is still WAITING the
        // missing entry raises NotFoundException.
        if (!stopped && mWaitState == WAITING) entry = getReplyData(seq, DEVICE);
        validateWaitForReplyState();
        if (!entry || !entry->replied) throw NotFoundException("No reply in queue");
        return createKolpReceiver(seq, DEVICE, entry);
    } catch (...) {
        rethrowWaitFailure(std::current_exception());
    }
}

bool SyncDispatcher::isMultiReplyWaiting(int replyQueue) {
    auto queue = mReplyQueues.find(replyQueue);
    return queue != mReplyQueues.end() && !queue->second->empty();
}

// Returns the first sequence in the callback's order that has a reply, or sleeps and asks for the
// set again.
KolpReceiver* SyncDispatcher::waitForMultiReply(SequenceCallback* cb) {
    try {
        const auto wake = std::make_shared<std::condition_variable>();
        std::unique_lock<std::mutex> lock(mMapLock);
        // Ends before the lock is let go.
        const SetWaiter registered(mSetWaiters, wake);
        while (mWaitState == WAITING) {
            std::vector<int> numbers;
            // Runs under mMapLock, so the callback must not call a dispatcher method that takes
            // that lock, such as hasReply.
            cb->getSequences(numbers);
            for (int seq : numbers) {
                // A single listed sequence that is no longer in the table ends the wait for the
                // whole set with NotFoundException.
                replyMapData_t* entry = getReplyData(seq, DEVICE);
                if (entry->replied) {
                    validateWaitForReplyState();
                    return createKolpReceiver(seq, DEVICE, entry);
                }
                // Each unanswered entry gets the same condition, so whichever is answered or
                // removed first can wake this one thread.
                entry->waiter = wake;
            }
            // Another thread names its request's sequence only once the
            // request is out, so the whole reply may have come before it:
            // a reply nobody waits for by name wakes the set, and so does
            // the naming (sequencesNamed), which takes this lock first.
            wake->wait(lock);
        }
        validateWaitForReplyState();
        throw Exception("Request canceled");
    } catch (...) {
        rethrowWaitFailure(std::current_exception());
    }
}

void SyncDispatcher::sequencesNamed() {
    WakeList waiters;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        // The copy holds shared pointers, so a condition stays alive until it is notified even if
        // its waiter has left the list by then.
        waiters = mSetWaiters;
    }
    for (const auto& waiter : waiters) waiter->notify_all();
}

bool SyncDispatcher::isBackupRequestWaiting() {
    std::lock_guard<std::mutex> lock(mMapLock);
    return !mPendingPortalRequests.empty();
}

// Takes the oldest waiting portal request, or answers -1. With several workers a true from
// isBackupRequestWaiting is no promise, as another may take the request first.
int SyncDispatcher::getBackupRequest() {
    std::lock_guard<std::mutex> lock(mMapLock);
    if (mPendingPortalRequests.empty()) return -1;
    const int seq = mPendingPortalRequests.front();
    mPendingPortalRequests.pop_front();
    return seq;
}

// Does not wait: the entry and its stream must be there already, or NotFoundException is raised.
KolpReceiver* SyncDispatcher::getRequest(int seq) {
    try {
        std::lock_guard<std::mutex> lock(mMapLock);
        return createKolpReceiver(seq, PORTAL, getReplyData(seq, PORTAL));
    } catch (...) {
        rethrowWaitFailure(std::current_exception());
    }
}

void SyncDispatcher::removeSeqLocked(int seq, KolpInitiator initiator) {
    auto& map = table(initiator);
    const auto found = map.find(seq);
    if (found == map.end()) {
        DlogFunc(DLOG_ERROR, "Failed to erase seq %d for initiator %d\n", seq, initiator);
    } else {
        // Its waiter learns that the sequence is gone.
        if (found->second.waiter) found->second.waiter->notify_one();
        // The notified waiter needs mMapLock to go on, so by the time it looks again the entry is
        // gone.
        map.erase(found);
    }
    // The number is free again. Were it still remembered as the last one returned,
    // getNextSeqLocked could take its reuse for a full table.
    if (initiator == DEVICE && mLastReturnedSeq == seq) mLastReturnedSeq = -1;
}

// Closes one side and removes the entry once its stream counts as closed, or, with closeIfUnused,
// as closed or not used. True tells the caller to give back one reference after releasing
// mMapLock, which must be held here.
bool SyncDispatcher::closeSeqHelper(int seq, KolpInitiator initiator, eStreamType side, bool closeIfUnused) {
    replyMapData_t* entry = getReplyData(seq, initiator);
    // Only a receiver handed out holds a reference on the sequence; the
    // sender's reference goes back through closeRequest.
    if (!entry->stream) {
        removeSeqLocked(seq, initiator);
        return false;
    }
    // Read before the closing, because the entry may not be touched once removeSeqLocked has run.
    const bool receiverHandedOut = entry->stream->getInputStream()->isUsed();
    entry->stream->closeStream(side);
    // Stops the reply clock that closeRequest started.
    if (side == OUTPUT_STREAM) entry->lastActivity = 0;
    if (entry->stream->isClosed() || (closeIfUnused && entry->stream->isClosedOrNotUsed())) {
        removeSeqLocked(seq, initiator);
        return receiverHandedOut;
    }
    return false;
}

void SyncDispatcher::closeSeq(int seq, KolpInitiator initiator, eStreamType side, bool closeIfUnused) {
    bool release = false;
    try {
        std::lock_guard<std::mutex> lock(mMapLock);
        release = closeSeqHelper(seq, initiator, side, closeIfUnused);
    } catch (const NotFoundException&) {
        // A sequence closed twice ends up here, with a log line and no reference given back a
        // second time.
        DlogFunc(DLOG_ERROR, "Failed closing sequence %d. Sequence not found\n", seq);
    }
    // The lock ended with the try block, as it must before a call that may delete the dispatcher.
    if (release) decreaseRefCounter();
}

void SyncDispatcher::closeMsgQueue(int seq, KolpInitiator initiator) {
    std::lock_guard<std::mutex> lock(mMapLock);
    try {
        replyMapData_t* entry = getReplyData(seq, initiator);
        if (entry->stream) entry->stream->closeMsgQueue();
    } catch (const NotFoundException&) {
        DlogFunc(DLOG_ERROR, "Failed closing Message Queue for sequence %d. Sequence not found in map\n", seq);
    }
}

void SyncDispatcher::cancelWaitForReply() { updateWaitForReplyState(CANCELLED); }

// The state changes before the queues are stopped, so a thread released from pop() finds CANCELLED
// and raises the cancellation instead of reporting an empty queue.
void SyncDispatcher::stopWaiting() {
    updateWaitForReplyState(CANCELLED);
    closeWaitingThreads();
    aboutToStop();
}

void SyncDispatcher::restartWaiting() {
    updateWaitForReplyState(WAITING);
    // A status reset may come while transfers of the run go on (the end of a
    // full scan): a reply that has begun and waits in its queue still has a
    // taker. Only numbers whose sequence is gone are dropped; the kept ones
    // stay ahead of any the reader pushes meanwhile.
    std::lock_guard<std::mutex> lock(mMapLock);
    for (auto& queue : mReplyQueues) {
        std::vector<int> live;
        for (int seq = 0; queue.second->popIfNotEmpty(seq);)
            if (mMapDeviceRequests.count(seq)) live.push_back(seq);
        queue.second->start_no_clean();
        // Goes in backwards because each push_front lands ahead of the one before: 4, 7, 9 are
        // pushed as 9, 7, 4 and come out as 4, 7, 9.
        for (auto seq = live.rbegin(); seq != live.rend(); ++seq) queue.second->push_front(*seq, 0);
    }
}

void SyncDispatcher::updateWaitForReplyState(WaitForReplyState state) {
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        // Set under mMapLock, so a waiter cannot miss the change between testing the state and
        // falling asleep. The waking follows outside the block because wakeAllWaiters takes the
        // lock itself.
        mWaitState = state;
    }
    wakeAllWaiters();
}

void SyncDispatcher::wakeAllWaiters() {
    std::vector<std::shared_ptr<std::condition_variable>> waiters;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        // Portal entries are passed over, since waitForReply and the set wait leave their
        // conditions in device entries only.
        for (const auto& item : mMapDeviceRequests)
            if (item.second.waiter) waiters.push_back(item.second.waiter);
        waiters.insert(waiters.end(), mSetWaiters.begin(), mSetWaiters.end());
    }
    for (const auto& waiter : waiters) waiter->notify_all();
}

void SyncDispatcher::closeWaitingThreads() {
    for (auto& queue : mReplyQueues) {
        // Caught for each queue on its own, so a failure in one does not leave threads blocked on
        // the next.
        try {
            queue.second->stop();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "closeWaitingThreads: Caught exception %s, trying to close other threads...\n", e.what());
        }
    }
}

void SyncDispatcher::sendKOLPData(char* bytes, int length) {
    if (getCloseFlag()) throw Exception("About to stop");
    // Write and flush share one hold of the lock, so no other sender's bytes get in between.
    std::lock_guard<std::mutex> lock(mSendLock);
    mOutWrapper.write(bytes, length);
    mOutWrapper.flush();
}

void SyncDispatcher::flushOutput() {
    std::lock_guard<std::mutex> lock(mSendLock);
    mOutWrapper.flush();
}

// Lets one keep-alive at a time be queued or under way; a further call is logged and dropped. The
// worker is made on first use.
void SyncDispatcher::sendKeepAlive() {
    std::lock_guard<std::mutex> lock(mKeepAliveLock);
    if (!mKeepAliveWorker) mKeepAliveWorker = std::make_unique<RequestHandler>();
    if (mKeepAliveInProgress) {
        LogSendKeepAliveError("Keep-alive request already in progress - avoid sending another", "");
        DlogFunc(DLOG_INFO, "Keep-alive request already in progress (avoid sending another)\n");
        return;
    }
    auto request = std::make_unique<KeepAliveRequest>(this);
    // A successful insert hands the request over to the queue, hence the release; after a failed
    // one the unique_ptr still frees it.
    if (mKeepAliveWorker->insert(request.get(), 0, false)) {
        request.release();
        // mKeepAliveLock is held from before the insert, so the worker cannot clear the flag until
        // it has been set here.
        mKeepAliveInProgress = true;
    } else {
        LogSendKeepAliveError("Failed to insert keep-alive request", "");
        DlogFunc(DLOG_ERROR, "SyncDispatcher: failed to insert keep-alive request\n");
    }
}

// Lets no exception out, because the flag at the end has to be cleared on failure too. Otherwise
// sendKeepAlive would refuse each later call as already in progress.
void SyncDispatcher::actualSendKeepAlive() {
    try {
        const int seq = getNextSeq();
        KOLPOutputStream stream(static_cast<unsigned short>(seq), &mOutWrapper, &mSendLock, KOLPOutputStream::kKeepAlive);
        // Nothing is written to the stream beforehand: a keep-alive has no payload, and closing
        // completes it.
        stream.close();
        if (gDLevel & DBG_KOLP) DlogFunc(DLOG_DEBUG, "Sent keep-alive message to portal\n");
    } catch (const Exception& e) {
        if (!getCloseFlag()) {
            LogSendKeepAliveError(std::string("Failed sending keep-alive: ") + e.what(), "");
            DlogFunc(DLOG_ERROR, "Failed sending keep-alive: %s\n", e.what());
        }
    } catch (...) {
        LogSendKeepAliveError("Failed sending keep-alive - unknown exception", "");
        DlogFunc(DLOG_ERROR, "Failed sending keep-alive (unknown exception)\n");
    }
    std::lock_guard<std::mutex> lock(mKeepAliveLock);
    mKeepAliveInProgress = false;
}

int SyncDispatcher::convertToShort(const char* bytes) {
    // The high byte comes first: 0x01 0x02 gives 258. The unsigned casts keep a byte such as 0xFF
    // from turning negative.
    return (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
}
