#pragma once
// Snappy decompression of downloaded blocks. The whole compressed input is
// read at initialisation; it is either the framed form (0x82 "SNAPPY" 0x00,
// a big-endian version above 0 and below 2^31, a word not examined, then
// blocks of a 4-byte big-endian length and one raw snappy block) or one raw
// snappy block. Decoding is our own over snappy's raw calls: libsnappy's
// framing format is another one. A block length beyond the data, an input
// above kMaxCompressedInput or a block above kMaxUncompressedBlock bytes is
// a decoding failure. One thread at a time; the source is not owned.
#include "fileSync/CompressedInputStream.h"

#include <cstddef>
#include <vector>

class SnappyInputStream : public CompressedInputStream {
public:
    static constexpr size_t kFramedHeaderLength = 16;
    // Chunks stay below 2^24 bytes.
    static const size_t kMaxUncompressedBlock;
    static const size_t kMaxCompressedInput;

    SnappyInputStream();
    ~SnappyInputStream() override;

    void initializeStream(InputStream* input, int bufferSize) override;
    // Decompressed bytes; 0 at the end.
    int read(char* buffer, int length) override;
    void close() override;

    int readWithHeader(char* buffer, int length);
    // Decompresses the next framed block; false when none is left.
    bool hasNextChunk();
    bool isValidMagicHeader() const;
    bool isVersionValid() const;

private:
    void readAll(int bufferSize);
    void uncompressBlock(const char* data, size_t length);

    std::vector<char> mInput;
    size_t mInputLength = 0;
    bool mFramed = false;
    size_t mInputPosition = 0;
    std::vector<char> mOutput;
    size_t mOutputLength = 0;
    size_t mOutputPosition = 0;
};
