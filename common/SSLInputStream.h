#pragma once
// An established TLS session read as a blocking stream by one worker thread
// (the transfer reader), while an SSLOutputStream writes the same session
// from another. Small reads are served from what one TLS read took out of
// the session, so that a frame's header and body do not each take the
// session lock the writer needs; a read waits for the peer only when
// nothing is held. The SSL is not owned; close() only forgets it, and
// later reads fail. getCounter() may be called from any thread; the total
// (bytes handed to the reader) lags by up to six seconds.
#include "common/InputStream.h"
#include "common/SSLSessionIO.h"

#include <ctime>
#include <mutex>

class SSLInputStream : public InputStream {
public:
    // One TLS record's payload at most.
    static constexpr int kBufferSize = 16384;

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
    // One TLS read into buffer; 0 when the peer closed the session.
    int receive(char* buffer, int length);
    int handedOut(int count);

    SSL* mSSL;
    SSLSessionIO mIO;
    std::mutex mCounterLock;
    // Uptime second of the last publication: a wall clock set back must not
    // hold the counter. The first bytes publish at once.
    long long mLastPublished;
    long long mUnpublished;
    long long mTotal;
    char mBuffer[kBufferSize];
    int mHeldStart = 0;
    int mHeldEnd = 0;
};
