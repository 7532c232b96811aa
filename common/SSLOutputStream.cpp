/*
 * Collects written bytes in a fixed buffer and sends it as one SSL_write whenever it fills or
 * flush() is called. A failed send drops the buffered bytes and throws, after which the stream
 * should be abandoned. Sent bytes are added to the shared total in batches.
 */
#include "common/SSLOutputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Uptime.h"

#include <algorithm>
#include <cstring>

SSLOutputStream::SSLOutputStream(SSL* ssl, int timeoutSeconds)
    : mSSL(ssl),
      mIO(ssl, timeoutSeconds),
      mBuffered(0),
      mTotal(0),
      mUnpublished(0),
      mLastPublished(-6) {}

// The buffer is never full on entry to the loop. With 16000 bytes held, a write of 1000 copies
// 384, sends the full 16384 and keeps 616 for later.
void SSLOutputStream::write(char* data, int length) {
    while (length > 0) {
        int piece = std::min(length, kBufferSize - mBuffered);
        memcpy(mBuffer + mBuffered, data, static_cast<size_t>(piece));
        mBuffered += piece;
        data += piece;
        length -= piece;
        if (mBuffered == kBufferSize) sendBuffer();
    }
}

void SSLOutputStream::flush() { sendBuffer(); }

void SSLOutputStream::sendBuffer() {
    if (mBuffered == 0) return;
    SSLSessionIO::assertWorkerThread("common/SSLOutputStream", __LINE__);
    const int count = mBuffered;
    // Emptied before anything can throw, so a later flush does not send the same bytes again.
    mBuffered = 0;
    if (!mSSL) throw IOException("Connection failure");
    // A repeated SSL_write must present the same data and length; the fixed buffer and count
    // ensure that across run()'s retries.
    SSLSessionIO::Result r = mIO.run([&](SSL* ssl) { return SSL_write(ssl, mBuffer, count); });
    if (r.rc < 1) {
        if (r.error == SSL_ERROR_SYSCALL) {
            if (r.sysError != 0)
                DlogFunc(DLOG_ERROR, "Failed writing ssl socket. SSL_ERROR_SYSCALL . error = %d",
                         r.sysError);
        } else {
            DlogFunc(DLOG_ERROR, "Failed writing to ssl socket. error = %d", r.error);
        }
        // The bytes are gone; going on would corrupt the stream silently.
        throw IOException("Connection failure");
    }
    if (gDLevel & DBG_KOLP_DATA) DlogFunc(DLOG_DEBUG, "KOLP DATA SENT - length=%d", r.rc);
    mUnpublished += r.rc;
    const long long now = rs_init_uptime();
    if (now - mLastPublished >= 6) {
        mLastPublished = now;
        std::lock_guard<std::mutex> guard(mCounterLock);
        mTotal += mUnpublished;
        mUnpublished = 0;
    }
}

// Does not send what is buffered, so flush() must come first.
void SSLOutputStream::close() { mSSL = nullptr; }

long long SSLOutputStream::getCounter() {
    std::lock_guard<std::mutex> guard(mCounterLock);
    return mTotal;
}
