#pragma once
// The compression streams of one cloud folder's method: 0 gzip, 1 snappy,
// anything else none. The one compressing stream is shared by every block
// upload of the folder, one block at a time.
#include "fileSync/CompressedInputStream.h"
#include "fileSync/CompressedOutputStream.h"

#include <memory>

class CompressionFactory {
public:
    enum Method { Gzip = 0, Snappy = 1 };

    explicit CompressionFactory(int method);

    int getMethod() const { return mMethod; }
    // The shared writer, owned by the factory; null for other methods.
    CompressedOutputStream* getCompressedOutputStream() { return mOutput.get(); }
    // A new reader owned by the caller; null for other methods.
    std::unique_ptr<CompressedInputStream> getNewCompressedInputStream() const;

private:
    int mMethod;
    std::unique_ptr<CompressedOutputStream> mOutput;
};
