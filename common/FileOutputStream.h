#pragma once
// An output stream over a buffered C-library file handle, which it owns and
// closes (close() or the destructor). A full disk throws MsgException 1007
// "out of space", other write failures Exception; since the handle buffers,
// flush() and close() report the same failures. One thread at a time.
// With holesForZeros (only for a file created empty and a handle not used
// yet: nothing must be left there to overwrite) whole blocks of zeros are
// skipped instead of written, so that a sparse file comes back sparse;
// flush() and close() give the file its full length.
#include <cstdio>
#include <memory>

#include "common/OutputStream.h"

class FileOutputStream : public OutputStream {
public:
    explicit FileOutputStream(FILE* file, bool holesForZeros = false);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    void write(char* data, int length) override;
    void close() override;
    int seekp(long long position) override;
    int writezeros(long long offset, long long length, bool punchHole) override;
    void flush() override;
    // The handle's descriptor, for calls that need no name: -1 once closed.
    int descriptor() const;

private:
    // ftruncate to mEnd, after the handle was flushed; false with errno.
    bool giveFullLength();
    // The handle's buffer when holesForZeros: it outlives the handle, which
    // the destructor closes first.
    std::unique_ptr<char[]> mBuffer;
    FILE* mFile;
    bool mClosed;
    bool mHolesForZeros;
    // Kept for a file created empty only: where the stream is, the end of
    // what was written or skipped, and of what was written (the file is
    // that long already unless zeros were skipped at its end).
    long long mPosition = 0;
    long long mEnd = 0;
    long long mDataEnd = 0;
};
