#pragma once
// Limits the upload rate of the cloud file system's writes: every write
// goes to the wrapped stream in pieces paced by a token bucket (see
// TokenBucket). Writers on several threads share the bucket; enable() and
// disable() may come from any thread. The wrapped stream is not owned.
#include "common/OutputStream.h"
#include "fileSync/TokenBucket.h"

class ThrottledOutputStream : public OutputStream {
public:
    ThrottledOutputStream();

    void setOutputStream(OutputStream* out) { mOut = out; }
    void enable(unsigned rate) { mBucket.enable(rate); }
    void disable() { mBucket.disable(); }
    void setRate() { mBucket.setRate(); }
    TokenBucket& getBucket() { return mBucket; }

    void write(char* data, int length) override;
    void flush() override;
    // The connection is closed by its owner.
    void close() override {}

private:
    TokenBucket mBucket;
    OutputStream* mOut = nullptr;
};
