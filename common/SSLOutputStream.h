#pragma once
// An established TLS session written as a blocking stream by one worker
// thread at a time, while an SSLInputStream reads the same session from
// another. Bytes are gathered into 16384-byte pieces so that small frames do
// not each become a TLS record; flush() sends the rest. The SSL is not owned;
// close() only forgets it. getCounter() may be called from any thread.
#include "common/OutputStream.h"
#include "common/SSLSessionIO.h"

#include <ctime>
#include <mutex>

class SSLOutputStream : public OutputStream {
public:
    static constexpr int kBufferSize = 16384;

    explicit SSLOutputStream(SSL* ssl, int timeoutSeconds = kSSLStreamTimeoutSeconds);

    // Throws IOException "Connection failure" when a piece cannot be sent.
    void write(char* data, int length) override;
    void close() override;
    void flush() override;
    long long getCounter() override;

private:
    void sendBuffer();

    SSL* mSSL;
    SSLSessionIO mIO;
    char mBuffer[kBufferSize];
    int mBuffered;
    std::mutex mCounterLock;
    long long mTotal;
    long long mUnpublished;
    // Uptime second of the last publication, as in SSLInputStream.
    long long mLastPublished;
};
