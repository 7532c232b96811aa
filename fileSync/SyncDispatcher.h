#pragma once
// Multiplexes Kolp transfer sequences over one portal TLS connection: opens
// numbered request/reply sequences, routes received frames (reader thread),
// matches replies to waiters, and sends keep-alives. Owned by the portal
// connection for its whole life; started on each TLS connection and stopped
// when it ends.
//
// Reference counted: a caller takes a reference (increaseRefCounter) before
// every operation that hands out a KolpSender or KolpReceiver; a failed
// operation gives it back at once, a sender gives it back when closed, a
// receiver when its sequence is removed (a sequence removed before any
// receiver was handed out gives up nothing). destroy() deletes the object when
// the last reference goes. Any thread may call the sequence operations;
// start/aboutToStop/stop/destroy/sendKeepAlive belong to the connection's
// thread. Lock order: map lock before reference lock; send lock before
// stream lock; the map lock is never taken while holding the send lock.
#include "fileSync/DispatcherCallback.h"
#include "fileSync/HeardInputStream.h"
#include "fileSync/KolpInitiator.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/KolpSender.h"
#include "fileSync/ManagementHandlerCallback.h"
#include "fileSync/MsgQueueStream.h"
#include "fileSync/SSLInputStreamWrapper.h"
#include "fileSync/SSLOutputStreamWrapper.h"
#include "fileSync/SequenceCallback.h"
#include "fileSync/SyncReplyHandler_IF.h"
#include "libagent/ConcurrentQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class BoostThread;
class InputStream;
class OutputStream;
class RequestHandler;
class ThrottledInputStream;

// One sequence in a table; fields guarded by the map lock.
struct replyMapData_t {
    bool replied = false;
    // Uptime seconds; 0 = not timed.
    unsigned lastActivity = 0;
    long replyTimeout = 0;
    std::unique_ptr<MsgQueueStream> stream;
    int replyQueue = 0;
    std::unique_ptr<SyncReplyHandler_IF> handler;
    // The thread waiting for this reply, woken alone when it comes. Shared,
    // so that the reader can signal it after letting go of the map lock; one
    // left behind by a waiter that has moved on wakes nobody.
    std::shared_ptr<std::condition_variable> waiter;
};

// The frame header as read, in host byte order.
struct KolpFrameHeader {
    uint16_t type = 0;
    uint16_t seq = 0;
    uint16_t len = 0;
};

class SyncDispatcher {
public:
    enum WaitForReplyState { WAITING = 0, CONNECTION_FAILED = 1, CANCELLED = 2 };
    static constexpr int kReplyQueueChunkQueries = 1;
    static constexpr int kReplyQueueUploads = 2;

    // The throttle, when given, stays the caller's; the reader reads through it.
    explicit SyncDispatcher(ThrottledInputStream* throttle);
    SyncDispatcher(const SyncDispatcher&) = delete;
    SyncDispatcher& operator=(const SyncDispatcher&) = delete;

    // The streams stay the caller's and must outlive stop().
    void start(InputStream* in, OutputStream* out, DispatcherCallback* cb);
    void aboutToStop();
    // The caller has closed the connection's socket first.
    void stop();
    void destroy();
    void increaseRefCounter();
    void decreaseRefCounter();

    void setManagementReceiver(ManagementHandlerCallback* receiver);
    void setTunnelReceiver(ManagementHandlerCallback* receiver);
    // Signalled once for every portal-opened sequence, and at once when
    // sequences already wait, each time after taking and releasing mutex and
    // never while the dispatcher's own locks are held: a waiter that looks
    // and waits under that mutex misses no request, and is not woken into a
    // mutex still held. The owner keeps both alive until they are replaced.
    void setSyncRequestCondition(std::condition_variable* condition, std::mutex* mutex);

    int getNextSeq();
    int getNextSeqLocked();
    // Senders and receivers handed out belong to the caller.
    KolpSender* createRequest(OutputStream* out, int seq, int replyQueue, SyncReplyHandler_IF* handler);
    void closeRequest(int seq, KolpInitiator initiator, long timeoutSeconds);
    // Whether the reply to the device's request runs on its timer: the
    // request is out and closed with a timeout, and no reply has ended it.
    bool isReplyTimed(int seq);
    KolpReceiver* waitForReply(int seq);
    // Whether the reply of the device's request seq has begun to arrive, so
    // that waitForReply would not wait; false for a sequence not asked.
    bool hasReply(int seq);
    KolpReceiver* waitForMultiReply(int replyQueue);
    // Waits without a time-out: a reply, a stop, or sequencesNamed wakes it.
    KolpReceiver* waitForMultiReply(SequenceCallback* cb);
    // A set waiter's caller has named another sequence, whose reply may
    // have come already: the waiters ask their sets again.
    void sequencesNamed();
    // Whether a reply already waits on the queue, so a waitForMultiReply
    // would not sleep; false for a queue that does not exist.
    bool isMultiReplyWaiting(int replyQueue);

    bool isBackupRequestWaiting();
    // The oldest pending portal request; -1 when none.
    int getBackupRequest();
    KolpReceiver* getRequest(int seq);
    KolpSender* createResponse(int seq);

    // Takes the map lock; a sequence removed gives up its receiver's reference.
    void closeSeq(int seq, KolpInitiator initiator, eStreamType side, bool closeIfUnused);
    // Map lock held.
    replyMapData_t* getReplyData(int seq, KolpInitiator initiator);
    void closeMsgQueue(int seq, KolpInitiator initiator);
    bool getCloseFlag();
    void setCloseFlag(bool value);

    void cancelWaitForReply();
    void stopWaiting();
    // Lets waits go on; replies already queued for open sequences stay.
    void restartWaiting();
    void updateWaitForReplyState(WaitForReplyState state);
    // Whether the portal has been heard since heardMark() was taken (see
    // HeardInputStream); any thread.
    uint64_t heardMark() const { return mHeard.mark(); }
    bool silentSince(uint64_t mark) const { return mHeard.silentSince(mark); }
    // Whether the portal has answered a keep-alive since start(): only then
    // can its silence after one be told from a peer that never answers.
    bool portalAnswersKeepAlives() const { return mKeepAliveAnswered.load(); }
    void validateWaitForReplyState();
    // Whether a new run may use this connection: false once an ended run
    // stopped its waits or the connection is about to stop. Only start() on
    // a new connection makes a stopped dispatcher take requests again.
    bool takesRequests();
    void closeWaitingThreads();

    // The connection's output side, for writers (the upload throttle) that
    // sit between a request stream and the connection.
    OutputStream* getConnectionOutput() { return &mOutWrapper; }
    // The connection's input side, for readers of its byte counter.
    InputStream* getConnectionInput() { return &mInWrapper; }
    void sendKOLPData(char* bytes, int length);
    // Sends what requests closed without a flush left in the connection's buffer.
    void flushOutput();
    void sendKeepAlive();
    void actualSendKeepAlive();

    // Frame reader (one thread while started).
    void ThreadReadStream(InputStream* in, DispatcherCallback* cb);
    static bool readKOLPMsg(InputStream* in, KolpFrameHeader* header);
    // length, or what came before the stream ended (so a cut header is told
    // from a clean end between frames).
    static int readFully(char* buffer, int length, InputStream* in);
    static int convertToShort(const char* bytes);

private:
    ~SyncDispatcher();
    using SeqMap = std::map<int, replyMapData_t>;

    SeqMap& table(KolpInitiator initiator) { return initiator == DEVICE ? mMapDeviceRequests : mMapPortalRequests; }
    // Map lock held; true when the sequence is removed after its receiver was
    // handed out, so the receiver's reference is to be given up.
    bool closeSeqHelper(int seq, KolpInitiator initiator, eStreamType side, bool closeIfUnused);
    void removeSeqLocked(int seq, KolpInitiator initiator);
    void eraseSeq(int seq, KolpInitiator initiator);
    void clearDeviceRequestQueue(bool closeQueues);
    KolpSender* createKolpSender(KolpInitiator initiator, OutputStream* out, int seq, int dataFrameType);
    KolpReceiver* createKolpReceiver(int seq, KolpInitiator initiator, replyMapData_t* entry);
    [[noreturn]] void rethrowWaitFailure(std::exception_ptr failure);
    [[noreturn]] void rethrowCreateFailure(const char* what);

    void readWholeFrame(const KolpFrameHeader& header, InputStream* in);
    void readKOLPRequestHeader(int unused, int seq, InputStream* in);
    // Without mMapLock held: the waiters take it under the request mutex.
    void signalSyncRequest();
    void readKOLPHeader(int unused, int seq, InputStream* in);
    void readKOLPBody(KolpFrameHeader* header, InputStream* in);
    void endOfDirection(const KolpFrameHeader& header);
    // Wakes every thread waiting for a reply, to see a changed state.
    void wakeAllWaiters();
    void threadReadStreamFinished();
    void checkOverdueReplies();

    ThrottledInputStream* mThrottle;
    // Under the throttle, so that a throttled read is not taken for silence.
    HeardInputStream mHeard;
    std::atomic<bool> mKeepAliveAnswered{false};
    uint16_t mNextSeq = 1;
    int mLastReturnedSeq = -1;
    SeqMap mMapDeviceRequests;
    SeqMap mMapPortalRequests;
    std::map<int, std::unique_ptr<ConcurrentQueue<int>>> mReplyQueues;
    std::deque<int> mPendingPortalRequests;
    std::condition_variable* mSyncRequestCondition = nullptr;
    std::mutex* mSyncRequestMutex = nullptr;

    std::mutex mMapLock;
    // Threads waiting for any of a set of sequences, under mMapLock.
    std::vector<std::shared_ptr<std::condition_variable>> mSetWaiters;
    std::mutex mSendLock;
    std::mutex mStreamLock;
    SSLInputStreamWrapper mInWrapper{&mStreamLock};
    SSLOutputStreamWrapper mOutWrapper{&mStreamLock};
    std::recursive_mutex mCloseLock;
    bool mAboutToStop = false;
    std::atomic<int> mWaitState{WAITING};

    std::unique_ptr<BoostThread> mReaderThread;
    std::atomic<bool> mReaderFinished{false};
    std::atomic<ManagementHandlerCallback*> mManagementReceiver{nullptr};
    std::atomic<ManagementHandlerCallback*> mTunnelReceiver{nullptr};

    std::mutex mRefLock;
    int mRefCount = 0;
    bool mDeletePending = false;

    std::mutex mKeepAliveLock;
    std::unique_ptr<RequestHandler> mKeepAliveWorker;
    bool mKeepAliveInProgress = false;
};
