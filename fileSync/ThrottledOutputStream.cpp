/*
 * Cuts a write into pieces sized by the bucket, which is charged only after the wrapped stream has
 * taken the piece: one that throws is not counted.
 */
#include "fileSync/ThrottledOutputStream.h"

#include "common/Exception.h"

ThrottledOutputStream::ThrottledOutputStream() : mBucket("ThrottledOutputStream") {}

void ThrottledOutputStream::write(char* data, int length) {
    if (!mOut) throw Exception("write: Output stream is not set in ThrottledOutputStream");
    while (length > 0) {
        const int piece = mBucket.nextPiece(length);
        mOut->write(data, piece);
        mBucket.consume(piece);
        data += piece;
        length -= piece;
    }
}

void ThrottledOutputStream::flush() {
    if (mOut) mOut->flush();
}
