#pragma once
// Zero content of a given size for mock-file load tests, read in pieces of
// at most the block size times 4 KB.
#include "common/InputStream.h"

#include <memory>

class DummyFileStream : public InputStream {
public:
    DummyFileStream(int sizeKb, int blockSizeKb);

    int read(char* buffer, int length) override;
    void close() override {}
    bool eof() override { return mPosition == mSize; }

private:
    long long mSize;
    int mPieceSize;
    std::unique_ptr<char[]> mZeros;
    long long mPosition = 0;
};
