/*
 * Compresses each buffer passed to write() into one raw snappy block and hands it to the target in
 * a single write. initializeStream sets the target and sizes mCompressed for the expected buffer;
 * it must come first, since write() and close() raise without a target.
 */
#include "fileSync/SnappyOutputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"

#include <snappy.h>

SnappyOutputStream::SnappyOutputStream() = default;

SnappyOutputStream::~SnappyOutputStream() = default;

void SnappyOutputStream::initializeStream(OutputStream* output, int bufferSize) {
    mTarget = output;
    const size_t needed = snappy::MaxCompressedLength(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 0);
    if (mCompressed.size() < needed) mCompressed.resize(needed);
}

void SnappyOutputStream::write(char* data, int length) {
    if (!mTarget) throw Exception("write: Output stream is not set in SnappyOutputStream");
    // A length of zero goes on and still emits a block, one that stands for no bytes.
    if (length < 0) return;
    // RawCompress does not check its room, so the buffer must hold the worst case beforehand.
    const size_t needed = snappy::MaxCompressedLength(static_cast<size_t>(length));
    if (mCompressed.size() < needed) {
        DlogFunc(DLOG_INFO, "Re-alloc snappy compress output buffer\n");
        mCompressed.resize(needed);
    }
    size_t compressedLength = 0;
    snappy::RawCompress(data, static_cast<size_t>(length), mCompressed.data(), &compressedLength);
    mTarget->write(mCompressed.data(), static_cast<int>(compressedLength));
}

void SnappyOutputStream::close() {
    if (!mTarget) throw Exception("close: Output stream is not set in SnappyOutputStream");
    mTarget->flush();
}

void SnappyOutputStream::writeMember(char* data, int length) {
    write(data, length);
    close();
}
