/*
 * Pushes frames down a stream that may accept only part of one. A new frame goes straight to the
 * stream; what is left of it stays in mCurPDU and is moved on by poll or by the next write, both
 * through continueCurrent. The transmitter takes a frame over only when write returns kAsyncOK;
 * with another result the caller still has it.
 */
#include "libaapi/AsyncStrmPDUXmitter.h"

#include "common/AAPITypes.h"
#include "common/Dlog.h"
#include "common/uskb.h"
#include "libagent/AsyncStream.h"

AsyncStrmPDUXmitter::~AsyncStrmPDUXmitter() { delete mCurPDU; }

int AsyncStrmPDUXmitter::getFD() { return mStream->getFD(); }

int AsyncStrmPDUXmitter::continueCurrent(int& blockingService) {
    blockingService = 0;
    // An empty frame skips the stream and counts as written.
    int write_rc = mCurPDU->length() > 0 ? mStream->write(mCurPDU->data(), mCurPDU->length(), blockingService) : 0;
    if (write_rc == kAsyncIOError || write_rc < kAsyncWouldBlock) return kAsyncIOError;
    if (write_rc > 0) mCurPDU->pull(write_rc);
    if (mCurPDU->length() > 0) {
        ZV_ASSERT(write_rc == kAsyncIOError || blockingService);
        if (!blockingService) blockingService = 2;
        return kAsyncWouldBlock;
    }
    ZV_ASSERT(blockingService == 0);
    delete mCurPDU;
    mCurPDU = nullptr;
    return kAsyncOK;
}

int AsyncStrmPDUXmitter::write(uskb* pdu, int& blockingService) {
    blockingService = 0;
    if (mCurPDU) {
        int rc = continueCurrent(blockingService);
        if (rc != kAsyncOK) return rc;
    }
    int write_rc = pdu->length() > 0 ? mStream->write(pdu->data(), pdu->length(), blockingService) : 0;
    if (write_rc == kAsyncIOError || write_rc < kAsyncWouldBlock) return kAsyncIOError;
    if (write_rc == kAsyncWouldBlock) {
        if (!blockingService) blockingService = 2;
        return kAsyncWouldBlock;
    }
    // With 60 of 100 bytes written, pull leaves 40 in mCurPDU and the caller still gets kAsyncOK,
    // so it must not offer the frame again.
    if (write_rc < pdu->length()) {
        pdu->pull(write_rc);
        mCurPDU = pdu;
        blockingService = 2;
        return kAsyncOK;
    }
    delete pdu;
    return kAsyncOK;
}

int AsyncStrmPDUXmitter::poll(int& blockingService) {
    blockingService = 0;
    if (!mCurPDU) {
        DlogFunc(DLOG_DEBUG, "Spurious call to AsyncStrmPDUXmitter::poll\n");
        return kAsyncOK;
    }
    return continueCurrent(blockingService);
}
