#pragma once
// An output stream over a buffered C-library file handle, which it owns and
// closes (close() or the destructor). A full disk throws MsgException 1007
// "out of space", other write failures Exception; since the handle buffers,
// flush() and close() report the same failures. One thread at a time.
#include <cstdio>

#include "common/OutputStream.h"

// The MsgException code of a write that found the disk full.
constexpr int kOutOfSpaceCode = 1007;

class FileOutputStream : public OutputStream {
public:
    explicit FileOutputStream(FILE* file);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    void write(char* data, int length) override;
    void close() override;
    int seekp(long long position) override;
    int writezeros(long long offset, long long length, bool punchHole) override;
    void flush() override;

private:
    FILE* mFile;
    bool mClosed;
};
