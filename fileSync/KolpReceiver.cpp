/*
 * Gives a sequence's input side back to the dispatcher once, whether the caller closes the
 * receiver or just deletes it.
 */
#include "fileSync/KolpReceiver.h"

#include "common/Dlog.h"
#include "fileSync/SyncDispatcher.h"

KolpReceiver::KolpReceiver(int seq, KolpInitiator initiator, InputStream* stream, SyncDispatcher* dispatcher)
    : mStream(stream), mDispatcher(dispatcher), mSeq(seq), mInitiator(initiator) {}

KolpReceiver::~KolpReceiver() {
    try {
        close();
    } catch (...) {
        DlogFunc(DLOG_WARNING, "KolpReceiver %d: closing on destruction failed\n", mSeq);
    }
}

void KolpReceiver::close() {
    if (mClosed) return;
    // Set before closeSeq, so a call that throws is not repeated by the destructor.
    mClosed = true;
    mDispatcher->closeSeq(mSeq, mInitiator, INPUT_STREAM, false);
    mStream = nullptr;
}
