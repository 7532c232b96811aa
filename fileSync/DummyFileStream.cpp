/*
 * Serves a counted run of zeros, copied from one zeroed block.
 */
#include "fileSync/DummyFileStream.h"

#include <algorithm>
#include <cstring>

DummyFileStream::DummyFileStream(int sizeKb, int blockSizeKb)
    : mSize(std::max(0LL, static_cast<long long>(sizeKb) * 1024)),
      mPieceSize(std::max(1, blockSizeKb) * 4096),
      mZeros(std::make_unique<char[]>(static_cast<size_t>(mPieceSize))) {}

int DummyFileStream::read(char* buffer, int length) {
    // With blockSizeKb 1 and 10 KB in all, large reads return 4096, 4096 and 2048 bytes, then 0.
    const long long n = std::min<long long>({static_cast<long long>(length), mPieceSize, mSize - mPosition});
    if (n <= 0) return 0;
    std::memcpy(buffer, mZeros.get(), static_cast<size_t>(n));
    mPosition += n;
    return static_cast<int>(n);
}
