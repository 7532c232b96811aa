/*
 * Cuts a byte stream into frames with a two-state machine: mode 0 fills the fixed header, mode 1
 * the payload of a frame sized from it. The write position and the count of missing bytes are
 * members, so a read that would block can return in mid-frame and the next call carries on there.
 */
#include "libaapi/AsyncStrmPDURcvr.h"

#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIConnWire.h"
#include "libagent/AsyncStream.h"

#include <cstring>

AsyncStrmPDURcvr::AsyncStrmPDURcvr(AsyncIStream* stream) : mStream(stream), mWritePos(mHdr) {}

// Frees a frame whose payload was still being read; a finished one already belongs to the caller.
AsyncStrmPDURcvr::~AsyncStrmPDURcvr() { delete mFrame; }

int AsyncStrmPDURcvr::getFD() { return mStream->getFD(); }

int AsyncStrmPDURcvr::readPDU(uskb*& pdu, int& blockingService) {
    blockingService = 0;
    for (;;) {
        while (mBytesToRead > 0) {
            int read_rc = mStream->read(mWritePos, static_cast<unsigned>(mBytesToRead), blockingService);
            if (read_rc < 1) return read_rc;
            ZV_ASSERT(read_rc <= mBytesToRead);
            // Keeps a wrong count from moving the write position past the buffer even if the
            // assert lets execution go on.
            if (read_rc > mBytesToRead) return kAsyncIOError;
            mWritePos += read_rc;
            mBytesToRead -= read_rc;
        }
        if (mMode == 0) {
            int len = static_cast<int>(AAPIConnWire::getU16(mHdr + 4));
            if (len == 0xFFFF) {
                DlogFunc(DLOG_DEBUG, "AsyncStrmPDURcvr::toData Received pdu is too large (%d)\n", len);
                return kAsyncIOError;
            }
            mFrame = uskb::alloc_uskb(len + kKolpHdrLen, kAAPIHeadroom);
            if (!mFrame) {
                DlogFunc(DLOG_DEBUG, "AsyncStrmPDURcvr::toData out of memory\n");
                return kAsyncIOError;
            }
            mFrame->put(len + kKolpHdrLen);
            memcpy(mFrame->data(), mHdr, kKolpHdrLen);
            mMode = 1;
            mWritePos = reinterpret_cast<unsigned char*>(mFrame->data()) + kKolpHdrLen;
            // A length of 10 gives a 16-byte frame with 10 bytes still to read after the header.
            // With length 0 the read loop is skipped and the bare header is handed out at once.
            mBytesToRead = len;
        } else {
            pdu = mFrame;
            mFrame = nullptr;
            mMode = 0;
            mWritePos = mHdr;
            mBytesToRead = kKolpHdrLen;
            return kAsyncOK;
        }
    }
}
