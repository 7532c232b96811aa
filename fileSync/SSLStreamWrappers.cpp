/*
 * Forwards reads, writes, flushes and closes to the bound streams, looking the stream up and using
 * it under the same lock.
 */
#include "common/Exception.h"
#include "fileSync/SSLInputStreamWrapper.h"
#include "fileSync/SSLOutputStreamWrapper.h"

int SSLInputStreamWrapper::read(char* buffer, int length) {
    // Held until the stream's read returns, so the stream cannot be unbound in the middle of it; a
    // close waits as well.
    std::lock_guard<std::mutex> lock(*mLock);
    if (!mStream) throw IOException("No in ssl socket");
    return mStream->read(buffer, length);
}

void SSLInputStreamWrapper::close() {
    std::lock_guard<std::mutex> lock(*mLock);
    if (!mStream) throw IOException("No in ssl socket");
    mStream->close();
}

long long SSLInputStreamWrapper::getCounter() {
    InputStream* stream = mStream;
    // Unbound counts as 0 here instead of throwing.
    return stream ? stream->getCounter() : 0;
}

// Callers hold the lock across this check and their use of the result.
OutputStream* SSLOutputStreamWrapper::bound() {
    if (!mStream) throw IOException("Not connected");
    return mStream;
}

void SSLOutputStreamWrapper::write(char* data, int length) {
    std::lock_guard<std::mutex> lock(*mLock);
    bound()->write(data, length);
}

void SSLOutputStreamWrapper::close() {
    std::lock_guard<std::mutex> lock(*mLock);
    bound()->close();
}

void SSLOutputStreamWrapper::flush() {
    std::lock_guard<std::mutex> lock(*mLock);
    bound()->flush();
}

long long SSLOutputStreamWrapper::getCounter() {
    OutputStream* stream = mStream;
    return stream ? stream->getCounter() : 0;
}
