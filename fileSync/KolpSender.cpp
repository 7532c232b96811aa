/*
 * Ends a request in two steps, the end frame and then closeRequest with the reply timeout, and
 * does the same on destruction for a sender left open.
 */
#include "fileSync/KolpSender.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/SyncDispatcher.h"

KolpSender::KolpSender(int seq, KolpInitiator initiator, KOLPOutputStream* stream, SyncDispatcher* dispatcher)
    : mInitiator(initiator), mStream(stream), mDispatcher(dispatcher), mSeq(seq) {}

KolpSender::~KolpSender() {
    try {
        close(kDefaultReplyTimeout);
    } catch (...) {
        DlogFunc(DLOG_WARNING, "KolpSender %d: closing on destruction failed\n", mSeq);
    }
}

void KolpSender::close(long timeoutSeconds, Flush flush) {
    if (mClosed) return;
    mClosed = true;
    try {
        if (flush == Flush::Now)
            mStream->close();
        else
            mStream->closeBuffered();
    } catch (const Exception& e) {
        // A failed end frame is not passed on, so closeRequest below still runs; the error is
        // logged unless the dispatcher is already closing.
        if (!mDispatcher->getCloseFlag())
            DlogFunc(DLOG_ERROR, "Failed to close TLV output stream. error - %s\n", e.getFullText().c_str());
    }
    mDispatcher->closeRequest(mSeq, mInitiator, timeoutSeconds);
}
