#include "fileSync/CompressionFactory.h"

#include "fileSync/SnappyInputStream.h"
#include "fileSync/SnappyOutputStream.h"

CompressionFactory::CompressionFactory(int method) : mMethod(method) {
    if (method == Gzip) mOutput = std::make_unique<CompressedOutputStream>();
    else if (method == Snappy) mOutput = std::make_unique<SnappyOutputStream>();
}

std::unique_ptr<CompressedInputStream> CompressionFactory::getNewCompressedInputStream() const {
    if (mMethod == Gzip) return std::make_unique<CompressedInputStream>();
    if (mMethod == Snappy) return std::make_unique<SnappyInputStream>();
    return nullptr;
}
