#pragma once
// An established TLS session read as a blocking stream by one worker thread
// (the transfer reader), while an SSLOutputStream writes the same session
// from another. The SSL is not owned; close() only forgets it. getCounter()
// may be called from any thread; the total lags by up to six seconds.
#include "common/InputStream.h"
#include "common/SSLSessionIO.h"

#include <ctime>
#include <mutex>

class SSLInputStream : public InputStream {
public:
    explicit SSLInputStream(SSL* ssl, int timeoutSeconds = kSSLStreamTimeoutSeconds);

    // Bytes read, 0 when the peer closed the session. Throws
    // TimeoutIOException when the peer stays silent past the time-out,
    // IOException on any other failure.
    int read(char* buffer, int length) override;
    void close() override;
    // The end shows as a read of 0.
    bool eof() override { return false; }
    long long getCounter() override;

private:
    SSL* mSSL;
    SSLSessionIO mIO;
    std::mutex mCounterLock;
    time_t mLastPublished;
    long long mUnpublished;
    long long mTotal;
};
