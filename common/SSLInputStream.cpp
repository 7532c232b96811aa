/*
 * Reads decrypted bytes from a TLS session, through a buffer for small requests and directly for
 * large ones. read() serves held bytes first and otherwise calls receive(), which runs SSL_read
 * through SSLSessionIO and turns its outcome into a count, an end of stream or an exception.
 * Delivered bytes pass through handedOut(), which adds them to the shared total in batches.
 */
#include "common/SSLInputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLConf.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// Starting at -6 lets the first bytes publish even at uptime 0, as 0 - (-6) = 6 exceeds 5.
SSLInputStream::SSLInputStream(SSL* ssl, int timeoutSeconds)
    : mSSL(ssl), mIO(ssl, timeoutSeconds), mLastPublished(-6), mUnpublished(0), mTotal(0) {
    // Without read-ahead TLS spends two read() calls on every record, one
    // for its header and one for its body. Read-ahead is safe here: a read
    // waits on the socket only after TLS asked for more bytes than it holds.
    std::lock_guard<std::mutex> guard(SSLConf::instance().sessionLock(ssl));
    SSL_set_read_ahead(ssl, 1);
}

int SSLInputStream::read(char* buffer, int length) {
    SSLSessionIO::assertWorkerThread("common/SSLInputStream", __LINE__);
    if (!mSSL) throw IOException("Connection failure - stream closed");
    if (length <= 0) return 0;
    // Equal indexes mean nothing is held. Only then may a large read bypass the buffer, or it
    // would overtake older bytes.
    if (mHeldStart == mHeldEnd) {
        // A read of a record's size or more needs no copy through the buffer.
        if (length >= kBufferSize) return handedOut(receive(buffer, length));
        const int got = receive(mBuffer, kBufferSize);
        if (got == 0) return 0;
        mHeldStart = 0;
        mHeldEnd = got;
    }
    // May return less than asked. If a TLS read yields 1000 bytes and the caller wants 4, the next
    // call for 5000 gets the remaining 996 without touching the session.
    const int count = std::min(length, mHeldEnd - mHeldStart);
    std::memcpy(buffer, mBuffer + mHeldStart, static_cast<size_t>(count));
    mHeldStart += count;
    return handedOut(count);
}

// Only the reading thread uses mUnpublished and mLastPublished, so the lock is needed just for
// mTotal. After publishing at second 10, bytes read at 13 wait; a read at 16 publishes both.
int SSLInputStream::handedOut(int count) {
    if (count <= 0) return count;
    mUnpublished += count;
    const long long now = rs_init_uptime();
    if (now - mLastPublished > 5) {
        mLastPublished = now;
        std::lock_guard<std::mutex> guard(mCounterLock);
        mTotal += mUnpublished;
        mUnpublished = 0;
    }
    return count;
}

int SSLInputStream::receive(char* buffer, int length) {
    SSLSessionIO::Result r = mIO.run([&](SSL* ssl) { return SSL_read(ssl, buffer, length); });
    if (r.rc > 0) {
        if (gDLevel & DBG_KOLP_DATA) DlogFunc(DLOG_DEBUG, "KOLP DATA RECEIVED - length=%d", r.rc);
        return r.rc;
    }
    switch (r.error) {
    case SSL_ERROR_NONE:
        if (r.rc == 0) return 0;
        throw IOException("Failed reading ssl socket");
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    // SSLSessionIO::run retries these itself and returns them only once its wait has timed out.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        throw TimeoutIOException("Connection failure - SSL timeout");
    case SSL_ERROR_SYSCALL:
        if (r.sysError == EAGAIN) throw TimeoutIOException("Connection failure - SSL timeout");
        throw IOException("Connection failure - SSL_ERROR_SYSCALL error = " +
                          StringUtils::i2s(r.sysError));
    default:
        throw IOException("Connection failure - Failed reading SSL socket. error = " +
                          StringUtils::i2s(r.sysError));
    }
}

// Held bytes become unreachable too, because read() checks the pointer before the buffer.
void SSLInputStream::close() { mSSL = nullptr; }

long long SSLInputStream::getCounter() {
    std::lock_guard<std::mutex> guard(mCounterLock);
    return mTotal;
}
