/*
 * Gathers a message's data in one buffer behind three reserved bytes, so that a segment goes out
 * in a single write together with its length and, the first time, the type. A nested writer has
 * its parent as output: its encoded bytes are ordinary data there and are cut again into the
 * parent's segments. Closing sends what is left, then the end mark, then closes an owned output.
 */
#include "fileSync/TLVOutputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CompressedOutputStream.h"

#include <algorithm>
#include <cstring>

namespace {

// The gzip layer between a compressed child and its parent; finishing the
// child finishes the gzip member into the parent.
class GzipChildOutput : public OutputStream {
public:
    explicit GzipChildOutput(OutputStream* parent) { mGzip.initializeStream(parent, TLVOutputStream::kGzipBufferSize); }
    void write(char* data, int length) override { mGzip.write(data, length); }
    void close() override { mGzip.close(); }

private:
    CompressedOutputStream mGzip;
};

// The highest byte goes first: 0x1234 with size 2 is shifted by 8, then 0, giving 12 34. size must
// not exceed 8.
void writeBigEndian(unsigned long long value, int size, OutputStream* to, const char* failure) {
    char bytes[8];
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xFF);
    try {
        to->write(bytes, size);
    } catch (const Exception& e) {
        throw IOException(failure, e);
    }
}

}  // namespace

TLVOutputStream::TLVOutputStream(int type, int sequenceNumber, OutputStream* output, bool ownsOutput)
    : mOutput(output), mSequenceNumber(sequenceNumber), mOwnsOutput(ownsOutput) {
    mBuffer[0] = static_cast<char>(type & 0xFF);
}

TLVOutputStream::~TLVOutputStream() {
    if (!mClosed) {
        try {
            close();
        } catch (const Exception& e) {
            // An exception leaving a destructor would end the program, so the failure is only
            // logged; a caller who must know of it calls close() itself.
            DlogFunc(DLOG_WARNING, "TLVOutputStream: closing on destruction failed: %s\n", e.what());
        }
    }
    if (mOwnsOutput) delete mOutput;
}

void TLVOutputStream::writeSegment() {
    // A full segment of 16384 bytes gets the length 40 00, an empty one 00 00.
    mBuffer[1] = static_cast<char>((mFill >> 8) & 0xFF);
    mBuffer[2] = static_cast<char>(mFill & 0xFF);
    try {
        if (mTypePending) {
            mOutput->write(mBuffer, 3 + mFill);
            mTypePending = false;
        } else {
            mOutput->write(mBuffer + 1, 2 + mFill);
        }
    } catch (const Exception& e) {
        throw IOException(e.getMessage(), e.getMessage() + "\nWrite segment failed");
    }
    mFill = 0;
}

void TLVOutputStream::write(char* data, int length) {
    while (length > 0) {
        // 20000 bytes into an empty buffer send one segment of 16384 and leave 3616 waiting.
        const int take = std::min(length, kSegmentSize - mFill);
        std::memcpy(mBuffer + 3 + mFill, data, static_cast<size_t>(take));
        mFill += take;
        data += take;
        length -= take;
        if (mFill == kSegmentSize) writeSegment();
    }
}

void TLVOutputStream::flush() {
    try {
        // An empty segment would read as the end of the message. The output itself is not flushed.
        if (mFill > 0) writeSegment();
    } catch (const Exception& e) {
        throw IOException("flush message output stream", e);
    }
}

void TLVOutputStream::close() {
    // Set first, so that the destructor does not repeat a close that threw.
    mClosed = true;
    try {
        if (mFill > 0) writeSegment();
        // mFill is 0 here, so this is the end mark; without any data the pending type goes out
        // with it.
        writeSegment();
        if (mOwnsOutput) mOutput->close();
    } catch (const Exception& e) {
        throw IOException("close message output stream", e);
    }
}

void TLVOutputStream::writeTag(int type, const std::string& text) {
    TLVOutputStream child(type, mSequenceNumber, this, false);
    child.write(const_cast<char*>(text.data()), static_cast<int>(text.size()));
    child.close();
}

std::unique_ptr<TLVOutputStream> TLVOutputStream::writeTagStream(int type, bool compressed) {
    if (!compressed) return std::make_unique<TLVOutputStream>(type, mSequenceNumber, this, false);
    // Owning the adapter makes the child's close() finish the gzip data.
    return std::make_unique<TLVOutputStream>(type, mSequenceNumber, new GzipChildOutput(this), true);
}

void TLVOutputStream::writeShort(int value, OutputStream* to) {
    writeBigEndian(static_cast<unsigned long long>(value), 2, to, "Write short failed");
}

void TLVOutputStream::writeInt(int value, OutputStream* to) {
    writeBigEndian(static_cast<unsigned long long>(static_cast<unsigned int>(value)), 4, to, "Write int failed");
}

void TLVOutputStream::writeLong(long long value, OutputStream* to) {
    writeBigEndian(static_cast<unsigned long long>(value), 8, to, "Write int failed");
}
