#pragma once
// The receiving side of one transfer sequence: the caller reads one TLV
// message from getStream() and closes (or deletes) the receiver; the
// sequence is removed once the other side's end frame has arrived too.
// One user thread at a time.
#include "common/InputStream.h"
#include "fileSync/KolpInitiator.h"

class SyncDispatcher;

class KolpReceiver {
public:
    // The stream is the sequence's input side, owned by the multiplexer.
    KolpReceiver(int seq, KolpInitiator initiator, InputStream* stream, SyncDispatcher* dispatcher);
    ~KolpReceiver();
    KolpReceiver(const KolpReceiver&) = delete;
    KolpReceiver& operator=(const KolpReceiver&) = delete;

    void close();

    InputStream* getStream() const { return mStream; }
    int getSeq() const { return mSeq; }
    KolpInitiator getInitiator() const { return mInitiator; }

private:
    InputStream* mStream;
    SyncDispatcher* mDispatcher;
    bool mClosed = false;
    int mSeq;
    KolpInitiator mInitiator;
};
