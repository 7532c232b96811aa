#include "fileSync/KolpReceiver.h"

#include "fileSync/SyncDispatcher.h"

KolpReceiver::KolpReceiver(int seq, KolpInitiator initiator, InputStream* stream, SyncDispatcher* dispatcher)
    : mStream(stream), mDispatcher(dispatcher), mSeq(seq), mInitiator(initiator) {}

KolpReceiver::~KolpReceiver() {
    try {
        close();
    } catch (...) {
    }
}

void KolpReceiver::close() {
    if (mClosed) return;
    mClosed = true;
    mDispatcher->closeSeq(mSeq, mInitiator, INPUT_STREAM, false);
    mStream = nullptr;
}
