#pragma once
// The sending side of one transfer sequence: the caller writes one TLV
// message into getStream() and closes once. Closing gives up the reference
// the caller took on the multiplexer; the destructor closes an open sender
// with a 3600-second reply timeout. One user thread at a time.
#include "common/OutputStream.h"
#include "fileSync/KOLPOutputStream.h"
#include "fileSync/KolpInitiator.h"

#include <memory>

class SyncDispatcher;

class KolpSender {
public:
    static constexpr long kDefaultReplyTimeout = 3600;

    // Whether closing sends what the connection holds, or leaves the
    // request buffered for the caller to flush (CloudFS::flushRequests)
    // before it waits for anything.
    enum class Flush { Now, Later };

    // Takes ownership of the stream.
    KolpSender(int seq, KolpInitiator initiator, KOLPOutputStream* stream, SyncDispatcher* dispatcher);
    ~KolpSender();
    KolpSender(const KolpSender&) = delete;
    KolpSender& operator=(const KolpSender&) = delete;

    // timeoutSeconds: the reply timeout of an agent request, 0 for none.
    void close(long timeoutSeconds, Flush flush = Flush::Now);

    OutputStream* getStream() const { return mStream.get(); }
    int getSeq() const { return mSeq; }
    // The link the request is written to; borrowed.
    SyncDispatcher* getDispatcher() const { return mDispatcher; }
    bool isClosed() const { return mClosed; }

private:
    KolpInitiator mInitiator;
    std::unique_ptr<KOLPOutputStream> mStream;
    SyncDispatcher* mDispatcher;
    bool mClosed = false;
    int mSeq;
};
