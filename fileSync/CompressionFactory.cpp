/*
 * Maps the folder's method number to new stream objects; the snappy ones are returned through the
 * gzip base types, and a number that is neither gives null, which callers must test for.
 */
#include "fileSync/CompressionFactory.h"

#include "fileSync/SnappyInputStream.h"
#include "fileSync/SnappyOutputStream.h"

CompressionFactory::CompressionFactory(int method) : mMethod(method) {}

std::unique_ptr<CompressedOutputStream> CompressionFactory::newCompressedOutputStream() const {
    if (mMethod == Gzip) return std::make_unique<CompressedOutputStream>();
    if (mMethod == Snappy) return std::make_unique<SnappyOutputStream>();
    return nullptr;
}

std::unique_ptr<CompressedInputStream> CompressionFactory::getNewCompressedInputStream() const {
    if (mMethod == Gzip) return std::make_unique<CompressedInputStream>();
    if (mMethod == Snappy) return std::make_unique<SnappyInputStream>();
    return nullptr;
}
