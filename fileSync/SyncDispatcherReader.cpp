// The frame reader thread of SyncDispatcher: reads every frame of the
// connection in order and routes it by type.
#include "common/AAPITypes.h"
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Uptime.h"
#include "common/uskb.h"
#include "fileSync/KOLPOutputStream.h"
#include "fileSync/SyncDispatcher.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr int kRequestOpenBody = 20;
constexpr int kReplyOpenBody = 4;

bool isReceiverFrame(int type) { return type <= 3 || type == 8 || type == 10 || type == 12 || type == 14; }

bool isManagementFrame(int type) { return type <= 3 || type == 14; }

// Consumes count bytes that carry nothing for us; false when the stream ended.
bool skipBody(int count, InputStream* in) {
    char buffer[4096];
    while (count > 0) {
        const int piece = std::min<int>(count, sizeof buffer);
        if (SyncDispatcher::readFully(buffer, piece, in) != piece) return false;
        count -= piece;
    }
    return true;
}

// Ends the reader when a data frame arrives for a sequence whose queue was
// closed: the multiplexer is stopping, so the owner is not told.
struct QueueClosed {
    std::string text;
};

}  // namespace

int SyncDispatcher::readFully(char* buffer, int length, InputStream* in) {
    int done = 0;
    while (done < length) {
        const int n = in->read(buffer + done, length - done);
        if (n < 0) throw IOException("readFully - Failed reading from input stream");
        if (n == 0) return done;
        done += n;
    }
    return length < 1 ? 0 : length;
}

bool SyncDispatcher::readKOLPMsg(InputStream* in, KolpFrameHeader* header) {
    // One read for the whole header: each read of the connection is a locked TLS call.
    char bytes[kKolpHdrLen];
    const int headerRead = readFully(bytes, kKolpHdrLen, in);
    if (headerRead == 0) return true;
    if (headerRead < 2) throw Exception("Failed to read KOLP msg type");
    if (headerRead < 4) throw Exception("Failed to read KOLP msg seq");
    if (headerRead < kKolpHdrLen) throw Exception("Failed to read KOLP msg len");
    header->type = static_cast<uint16_t>(convertToShort(bytes));
    header->seq = static_cast<uint16_t>(convertToShort(bytes + 2));
    header->len = static_cast<uint16_t>(convertToShort(bytes + 4));
    return false;
}

void SyncDispatcher::readWholeFrame(const KolpFrameHeader& header, InputStream* in) {
    std::unique_ptr<uskb> frame(uskb::alloc_uskb(kKolpHdrLen + header.len, kAAPIHeadroom));
    if (!frame) throw MemoryAllocFailedEx("Kolp frame");
    frame->put(kKolpHdrLen + header.len);
    // The receivers get the header as it came over the wire, as from any AAPI frame source.
    tKOLPHdr record{htons(header.type), htons(header.seq), htons(header.len)};
    std::memcpy(frame->data(), &record, kKolpHdrLen);
    char* body = frame->data() + kKolpHdrLen;
    for (int done = 0; done < header.len;) {
        const int n = in->read(body + done, header.len - done);
        if (n <= 0) throw IOException("Read failed");
        done += n;
    }
    ManagementHandlerCallback* receiver = isManagementFrame(header.type) ? mManagementReceiver.load() : mTunnelReceiver.load();
    if (receiver) receiver->handleMsg(frame.release());
}

void SyncDispatcher::readKOLPRequestHeader(int length, int seq, InputStream* in) {
    char body[kRequestOpenBody];
    if (length < kRequestOpenBody || readFully(body, kRequestOpenBody, in) != kRequestOpenBody ||
        !skipBody(length - kRequestOpenBody, in))
        throw Exception("Failed to read KOLP header data");
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        auto inserted = mMapPortalRequests.emplace(seq, replyMapData_t());
        if (!inserted.second)
            throw Exception("Failed to read request header - another request exists with seq " + std::to_string(seq));
        mPendingPortalRequests.push_back(seq);
        inserted.first->second.stream = std::make_unique<MsgQueueStream>();
    }
    signalSyncRequest();
}

void SyncDispatcher::readKOLPHeader(int length, int seq, InputStream* in) {
    char value[2];
    if (length < 2 || readFully(value, 2, in) != 2) throw Exception("Failed to read KOLP header rc");
    if (length < kReplyOpenBody || readFully(value, 2, in) != 2) throw Exception("Failed to read KOLP header content");
    if (!skipBody(length - kReplyOpenBody, in)) throw Exception("Failed to read KOLP header content");
    std::lock_guard<std::mutex> lock(mMapLock);
    auto found = mMapDeviceRequests.find(seq);
    if (found == mMapDeviceRequests.end())
        throw Exception("readKOLPHeader: initiator = DEVICE: Failed to find map entry for sequence " + std::to_string(seq));
    found->second.stream = std::make_unique<MsgQueueStream>();
}

void SyncDispatcher::readKOLPBody(KolpFrameHeader* header, InputStream* in) {
    const KolpInitiator initiator = header->type == KOLPOutputStream::kReplyData ? DEVICE : PORTAL;
    MsgQueueOutputStream* queue = nullptr;
    // Only the thread waiting for this reply is woken, and only by its first
    // data: the later frames go to the queue it reads. A reply nobody waits
    // for by name, nor a reply queue takes, may be one a set waiter has not
    // learnt the sequence of yet.
    // One pass under the map lock per frame: a waiter that looks before the
    // body is queued blocks on the sequence's queue until it is.
    std::vector<std::shared_ptr<std::condition_variable>> waiters;
    ConcurrentQueue<int>* replyQueue = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        replyMapData_t* entry = getReplyData(header->seq, initiator);
        if (!entry->stream)
            throw Exception("Data before the open frame for sequence " + std::to_string(header->seq));
        queue = entry->stream->getOutputStream();
        if (initiator == DEVICE) {
            entry->lastActivity = rs_uptime();
            auto queueOf = mReplyQueues.find(entry->replyQueue);
            if (!entry->handler && entry->replyQueue != 0 && queueOf != mReplyQueues.end())
                replyQueue = queueOf->second.get();
        }
        if (!entry->replied) {
            if (entry->waiter)
                waiters.push_back(entry->waiter);
            else if (initiator == DEVICE && !replyQueue)
                waiters = mSetWaiters;
        }
        entry->replied = true;
    }
    // The body is read straight into the buffer the queue takes, whole: one
    // allocation and one hand-over per frame rather than one per TLS record.
    std::unique_ptr<uskb> body(uskb::alloc_uskb(header->len, 0));
    if (!body) throw MemoryAllocFailedEx("frame body");
    if (readFully(body->data(), header->len, in) != header->len) throw IOException("Read failed");
    body->put(header->len);
    try {
        queue->queue(std::move(body));
    } catch (const MsgQueueCloseException& e) {
        throw QueueClosed{e.getMessage()};
    }
    // The reply queues live as long as the multiplexer; this thread alone
    // pushes, so replies keep their order.
    if (replyQueue) replyQueue->push(header->seq, 0);
    for (const auto& waiter : waiters) waiter->notify_one();
}

void SyncDispatcher::endOfDirection(const KolpFrameHeader& header) {
    const KolpInitiator initiator = header.type == KOLPOutputStream::kReplyData ? DEVICE : PORTAL;
    if (initiator == DEVICE) {
        std::unique_ptr<SyncReplyHandler_IF> handler;
        std::unique_ptr<KolpReceiver> receiver;
        bool release = false;
        {
            std::lock_guard<std::mutex> lock(mMapLock);
            replyMapData_t* entry = getReplyData(header.seq, DEVICE);
            if (!entry->stream)
                throw Exception("End frame before the open frame for sequence " + std::to_string(header.seq));
            handler = std::move(entry->handler);
            if (handler) {
                increaseRefCounter();
                receiver.reset(createKolpReceiver(header.seq, DEVICE, entry));
            } else {
                // Nothing to hand over: the sequence is closed in the same pass.
                release = closeSeqHelper(header.seq, DEVICE, OUTPUT_STREAM, false);
            }
        }
        if (!handler) {
            if (release) decreaseRefCounter();
            return;
        }
        try {
            handler->submitReply(receiver.release());
        } catch (...) {
            decreaseRefCounter();
        }
    }
    closeSeq(header.seq, initiator, OUTPUT_STREAM, false);
}

void SyncDispatcher::checkOverdueReplies() {
    std::lock_guard<std::mutex> lock(mMapLock);
    const unsigned now = rs_uptime();
    for (const auto& item : mMapDeviceRequests) {
        const replyMapData_t& entry = item.second;
        if (entry.lastActivity > 0 && static_cast<long>(now - entry.lastActivity) >= entry.replyTimeout) {
            DlogFunc(DLOG_ERROR, "Timeout: Failed getting reply to request %d\n", item.first);
            throw Exception("Timeout: Failed getting reply to request " + std::to_string(item.first));
        }
    }
}

void SyncDispatcher::ThreadReadStream(InputStream* in, DispatcherCallback* cb) {
    bool queueClosed = false;
    try {
        for (;;) {
            KolpFrameHeader header;
            try {
                if (readKOLPMsg(in, &header)) break;
            } catch (const TimeoutIOException&) {
                if (getCloseFlag()) break;
                checkOverdueReplies();
                continue;
            }
            const int type = header.type;
            if (type == KOLPOutputStream::kKeepAlive) mKeepAliveAnswered = true;
            if (isReceiverFrame(type)) {
                readWholeFrame(header, in);
            } else if (type == KOLPOutputStream::kRequestOpen) {
                readKOLPRequestHeader(header.len, header.seq, in);
            } else if (type == KOLPOutputStream::kReplyOpen) {
                readKOLPHeader(header.len, header.seq, in);
            } else if (type == KOLPOutputStream::kRequestData || type == KOLPOutputStream::kReplyData) {
                if (header.len > 0)
                    readKOLPBody(&header, in);
                else
                    endOfDirection(header);
            } else if (!skipBody(header.len, in)) {
                break;
            }
        }
    } catch (const QueueClosed& closed) {
        queueClosed = true;
        if (!getCloseFlag()) DlogFunc(DLOG_ERROR, "Sync Dispatcher exited with error - %s\n", closed.text.c_str());
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (!failure.is<Exception>())
            DlogFunc(DLOG_ERROR, "Sync Dispatcher exited with unknown error\n");
        else if (!getCloseFlag())
            DlogFunc(DLOG_ERROR, "Sync Dispatcher exited with error - %s\n", failure.what().c_str());
    }
    try {
        threadReadStreamFinished();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "ThreadReadStream: Uncaught exception of unknown type in threadReadStreamFinished\n");
    }
    if (!queueClosed && cb && !getCloseFlag()) {
        DlogFunc(DLOG_ERROR, "Sync Dispatcher exited with error. Close connection to portal\n");
        try {
            cb->terminated();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Sync Dispatcher exception %s when calling callback terminated\n", e.what());
        } catch (...) {
            DlogFunc(DLOG_ERROR, "ThreadReadStream: Uncaught exception of unknown type\n");
        }
    }
    try {
        std::lock_guard<std::mutex> lock(mMapLock);
        for (auto& item : mMapDeviceRequests) item.second.handler.reset();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "ThreadReadStream: error when clearing request queue\n");
    }
}

void SyncDispatcher::threadReadStreamFinished() {
    updateWaitForReplyState(CONNECTION_FAILED);
    closeWaitingThreads();
    if (ManagementHandlerCallback* receiver = mManagementReceiver.load()) {
        try {
            receiver->terminated();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "threadReadStreamFinished: Exception %s when calling management cb terminated\n", e.what());
        }
    }
    mReaderFinished = true;
}
