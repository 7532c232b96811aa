#pragma once
// An input stream straight over a file descriptor, which it owns. read()
// answers the system's result (negative on an error) instead of throwing;
// eof() is always false, so readers stop on a result of 0 or less.
#include <string>

#include "common/InputStream.h"

class UnBufferedFileInputStream : public InputStream {
public:
    explicit UnBufferedFileInputStream(int fd);
    ~UnBufferedFileInputStream() override;
    UnBufferedFileInputStream(const UnBufferedFileInputStream&) = delete;
    UnBufferedFileInputStream& operator=(const UnBufferedFileInputStream&) = delete;

    // Opens path read-only; null (errno set) when it cannot.
    static UnBufferedFileInputStream* getNewStream(const std::string& path);

    int read(char* buffer, int length) override;
    void close() override;
    bool eof() override;
    // 0, or -1 when the descriptor cannot seek there.
    int seekg(long long position) override;

private:
    int mFd;
};
