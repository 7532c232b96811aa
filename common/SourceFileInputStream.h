#pragma once
// The reader of a file an upload sends: a plain read-only descriptor, which
// it owns. It reads at a position of its own (pread), so a seek costs no
// call, and stops at the size of a regular file (as listed, or as the open
// finds it), so the end costs none either: a file that grows meanwhile fails
// the change check the upload makes after reading. An error throws
// Exception, never a short count: a failing disk fails the file instead of
// storing it cut short.
// Reading leaves the file's access time as it was wherever this process
// may ask for that (it owns the file, or runs as root).
// One thread at a time.
#include "common/InputStream.h"

#include <string>

class SourceFileInputStream : public InputStream {
public:
    // Null (errno set) when path cannot be opened or examined; the caller
    // owns the stream. listedSize, when above 0, is the size the caller's
    // record of a regular file gives: the open trusts it rather than asking
    // again, since the change check after the read catches a file that is no
    // longer as listed.
    static SourceFileInputStream* open(const std::string& path, long long listedSize = -1);
    ~SourceFileInputStream() override;
    SourceFileInputStream(const SourceFileInputStream&) = delete;
    SourceFileInputStream& operator=(const SourceFileInputStream&) = delete;

    // Short only at the end of the file.
    int read(char* buffer, int length) override;
    void close() override;
    // Set only after a read has run into the end.
    bool eof() override;
    int seekg(long long position) override;

private:
    // knownEnd: the size of a regular file, or -1 where only a read tells.
    SourceFileInputStream(int fd, std::string path, long long knownEnd);

    int mFd;
    const std::string mPath;
    const long long mKnownEnd;
    long long mPosition = 0;
    bool mEnded = false;
};
