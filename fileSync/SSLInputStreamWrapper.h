#pragma once
// The multiplexer's locked view of the connection's TLS input: every call
// holds the shared stream lock; unbound, reads throw IOException
// "No in ssl socket". The multiplexer binds and unbinds under the lock.
#include "common/InputStream.h"

#include <mutex>

class SSLInputStreamWrapper : public InputStream {
public:
    explicit SSLInputStreamWrapper(std::mutex* streamLock) : mLock(streamLock) {}
    // The caller holds the stream lock.
    void bindLocked(InputStream* stream) { mStream = stream; }
    int read(char* buffer, int length) override;
    void close() override;
    bool eof() override { return false; }
    long long getCounter() override;

private:
    InputStream* mStream = nullptr;
    std::mutex* mLock;
};
