/*
 * Reads go straight to the wrapped stream while the bucket's rate is 0; otherwise the bucket sizes
 * each piece and is charged for the bytes that arrived, which may be fewer. mPendingFailure
 * carries a negative result over to the next read.
 */
#include "fileSync/ThrottledInputStream.h"

#include "common/Exception.h"

ThrottledInputStream::ThrottledInputStream() : mBucket("ThrottleInputStream") {}

int ThrottledInputStream::read(char* buffer, int length) {
    if (!mIn) throw Exception("read: Input stream is not set in ThrottledInputStream");
    if (mPendingFailure < 0) {
        const int failure = mPendingFailure;
        // Cleared so that the failure is reported once; the read after that tries the wrapped
        // stream again.
        mPendingFailure = 0;
        return failure;
    }
    mBucket.setRateIfChanged();
    if (mBucket.getRate() == 0) return mIn->read(buffer, length);

    int total = 0;
    while (total < length) {
        const int piece = mBucket.nextPiece(length - total);
        const int n = mIn->read(buffer + total, piece);
        if (n < 0) {
            if (total == 0) return n;
            mPendingFailure = n;
            break;
        }
        if (n == 0) break;
        mBucket.consume(n);
        total += n;
    }
    return total;
}

void ThrottledInputStream::close() {
    if (mIn) mIn->close();
}

bool ThrottledInputStream::eof() { return mIn ? mIn->eof() : false; }

long long ThrottledInputStream::getCounter() { return mIn ? mIn->getCounter() : 0; }
