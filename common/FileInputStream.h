#pragma once
// An input stream over a buffered C-library file handle, which it owns and
// closes (close() or the destructor). Read errors throw Exception. One thread
// at a time.
#include <cstdio>

#include "common/InputStream.h"

class FileInputStream : public InputStream {
public:
    explicit FileInputStream(FILE* file);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    // Short only at the end of the file.
    int read(char* buffer, int length) override;
    void close() override;
    // Set only after a read has run into the end.
    bool eof() override;
    int seekg(long long position) override;
    char* gets(char* buffer, int size) override;

private:
    FILE* mFile;
    bool mClosed;
};
