#pragma once
// The compression streams of one cloud folder's method: 0 gzip, 1 snappy,
// anything else none. Each thread that makes block data keeps a writer of
// its own.
#include "fileSync/CompressedInputStream.h"
#include "fileSync/CompressedOutputStream.h"

#include <memory>

class CompressionFactory {
public:
    enum Method { Gzip = 0, Snappy = 1 };

    explicit CompressionFactory(int method);

    int getMethod() const { return mMethod; }
    // A new writer owned by the caller; null for other methods.
    std::unique_ptr<CompressedOutputStream> newCompressedOutputStream() const;
    // A new reader owned by the caller; null for other methods.
    std::unique_ptr<CompressedInputStream> getNewCompressedInputStream() const;

private:
    int mMethod;
};
