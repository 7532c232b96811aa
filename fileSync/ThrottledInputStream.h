#pragma once
// Limits the download rate of a portal connection: reads of the wrapped
// stream are paced by a token bucket (see TokenBucket). A read gathers
// pieces until the length is filled or the wrapped stream ends; a failing
// piece ends the read with the bytes gathered so far, and the next read
// reports the failure (at once when nothing was gathered). The wrapped
// stream is not owned.
#include "common/InputStream.h"
#include "fileSync/TokenBucket.h"

class ThrottledInputStream : public InputStream {
public:
    ThrottledInputStream();

    void setInputStream(InputStream* in) { mIn = in; }
    void enable(unsigned rate) { mBucket.enable(rate); }
    void disable() { mBucket.disable(); }
    void setRate() { mBucket.setRate(); }
    TokenBucket& getBucket() { return mBucket; }

    int read(char* buffer, int length) override;
    void close() override;
    bool eof() override;
    long long getCounter() override;

private:
    TokenBucket mBucket;
    InputStream* mIn = nullptr;
    // A failure met after some bytes were gathered, for the next read.
    int mPendingFailure = 0;
};
