#pragma once
// The reader of one TLV message (see TLVOutputStream for the layout). The
// type byte and first segment length are read at construction. An error
// record in place of a segment length surfaces, when reached, as a
// MsgException with the portal's code (IOException for "Connection reset").
// Input that ends inside a message is an IOException; a message opened where
// its input has already ended is an empty message of type 0. A child reader
// must be read to its end before its parent is read further; readTag and
// readMsg(type) drain a child of another type so the parent stays in step.
// One thread at a time.
#include "common/InputStream.h"

#include <cstdint>
#include <memory>
#include <string>

class TLVInputStream : public InputStream {
public:
    static constexpr int kErrorRecord = 0xFFFF;
    static constexpr int kErrorTextTag = 208;
    static constexpr int kGzipBufferSize = 65536;

    // With ownsInput, the destructor deletes the input.
    TLVInputStream(int sequenceNumber, InputStream* input, bool ownsInput);
    ~TLVInputStream() override;
    TLVInputStream(const TLVInputStream&) = delete;
    TLVInputStream& operator=(const TLVInputStream&) = delete;

    int read(char* buffer, int length) override;
    void close() override;
    bool eof() override;

    // The next child message, owned by the caller.
    std::unique_ptr<TLVInputStream> readMsg(bool compressed);
    std::unique_ptr<TLVInputStream> readMsg(int* type, bool compressed);
    // The next child when it has this type, owned by the caller; otherwise
    // that child is drained and the result is null.
    InputStream* readMsg(int type, bool compressed) override;
    // The whole data of the next child of this type; "" for another type or
    // at the end of this message.
    std::string readTag(int type, bool compressed) override;
    std::string readString(InputStream* from) override;

    int readShort();
    // 0..65535.
    int readUnsignedShort();
    uint32_t readUnsignedInt();
    long long readLong();

    static int convertToShort(const char* bytes);
    static uint32_t convertToUnsignedInt(const char* bytes);
    static long long convertToLong(const char* bytes);

    int getType() const { return mType; }
    int getSequenceNumber() const { return mSequenceNumber; }

private:
    void readSegmentLength();
    void readErrorRecord();
    void readFully(char* buffer, int length);
    void drain();

    InputStream* mInput;
    std::unique_ptr<InputStream> mOwnedDecompressor;
    int mSequenceNumber;
    bool mOwnsInput;
    int mType = 0;
    bool mAtEnd = false;
    uint16_t mSegmentLength = 0;
    uint16_t mRemaining = 0;
};
