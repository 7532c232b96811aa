#pragma once
// The writer of one TLV message: a type byte, the data cut into segments of
// at most 16384 bytes, each with a 2-byte big-endian length, and a 00 00 end.
// Nested messages (tags) are complete messages written as the parent's data.
// Close a writer exactly once (a second close writes a second end); the
// destructor closes a writer that is still open. One thread at a time.
#include "common/OutputStream.h"

#include <memory>
#include <string>

class TLVOutputStream : public OutputStream {
public:
    static constexpr int kSegmentSize = 16384;
    static constexpr int kGzipBufferSize = 65536;

    // With ownsOutput, close() closes the output and the destructor deletes it.
    TLVOutputStream(int type, int sequenceNumber, OutputStream* output, bool ownsOutput);
    ~TLVOutputStream() override;
    TLVOutputStream(const TLVOutputStream&) = delete;
    TLVOutputStream& operator=(const TLVOutputStream&) = delete;

    void write(char* data, int length) override;
    void flush() override;
    void close() override;

    // A complete child message whose data is text.
    void writeTag(int type, const std::string& text);
    // A child writer over this message, owned by the caller, who closes it
    // before writing further into this message. With compressed, the child's
    // whole encoding passes through gzip; the compressor belongs to the child.
    // A compressed child must be the last data of this message: its reader
    // decompresses to the end of the parent.
    std::unique_ptr<TLVOutputStream> writeTagStream(int type, bool compressed);

    static void writeShort(int value, OutputStream* to);
    static void writeInt(int value, OutputStream* to);
    static void writeLong(long long value, OutputStream* to);

    int getSequenceNumber() const { return mSequenceNumber; }
    bool isClosed() const { return mClosed; }

private:
    void writeSegment();

    OutputStream* mOutput;
    int mSequenceNumber;
    bool mOwnsOutput;
    bool mTypePending = true;
    bool mClosed = false;
    int mFill = 0;
    char mBuffer[3 + kSegmentSize];
};
