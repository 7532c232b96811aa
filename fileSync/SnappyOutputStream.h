#pragma once
// Snappy compression of upload blocks: every write() emits one raw snappy
// block of the bytes given (no header, no length prefix) into a reused
// buffer sized by snappy's bound. close() flushes the target without
// closing it. One thread at a time; the target is not owned.
#include "fileSync/CompressedOutputStream.h"

#include <vector>

class SnappyOutputStream : public CompressedOutputStream {
public:
    SnappyOutputStream();
    ~SnappyOutputStream() override;

    void initializeStream(OutputStream* output, int bufferSize) override;
    void write(char* data, int length) override;
    void close() override;
    void writeMember(char* data, int length) override;

private:
    std::vector<char> mCompressed;
};
