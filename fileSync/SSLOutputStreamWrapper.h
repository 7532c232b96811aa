#pragma once
// The multiplexer's locked view of the connection's TLS output: every call
// holds the shared stream lock; unbound, calls throw IOException
// "Not connected". The multiplexer binds and unbinds under the lock.
#include "common/OutputStream.h"

#include <mutex>

class SSLOutputStreamWrapper : public OutputStream {
public:
    explicit SSLOutputStreamWrapper(std::mutex* streamLock) : mLock(streamLock) {}
    // The caller holds the stream lock.
    void bindLocked(OutputStream* stream) { mStream = stream; }
    void write(char* data, int length) override;
    void close() override;
    void flush() override;
    long long getCounter() override;

private:
    OutputStream* bound();
    OutputStream* mStream = nullptr;
    std::mutex* mLock;
};
