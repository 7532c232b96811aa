#include "common/SourceFileInputStream.h"

#include "common/Exception.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

SourceFileInputStream* SourceFileInputStream::open(const std::string& path, long long listedSize) {
    // A backup that moves every file's access time would make the file
    // system write each inode it reads. Only the owner (or a process that
    // may act as one) may ask for that: anyone else reads as usual.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (listedSize > 0) return new SourceFileInputStream(fd, path, listedSize);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // An empty size may be a file whose contents the kernel makes on reading.
    const long long knownEnd = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<long long>(st.st_size) : -1;
    return new SourceFileInputStream(fd, path, knownEnd);
}

SourceFileInputStream::SourceFileInputStream(int fd, std::string path, long long knownEnd)
    : mFd(fd), mPath(std::move(path)), mKnownEnd(knownEnd) {}

SourceFileInputStream::~SourceFileInputStream() { close(); }

int SourceFileInputStream::read(char* buffer, int length) {
    if (length <= 0 || mFd < 0) return 0;
    long long wanted = length;
    if (mKnownEnd >= 0) wanted = std::clamp(mKnownEnd - mPosition, 0LL, wanted);
    long long done = 0;
    while (done < wanted) {
        const ssize_t got =
            pread(mFd, buffer + done, static_cast<size_t>(wanted - done), static_cast<off_t>(mPosition));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Exception("Failed to read input file " + mPath + ": " + std::strerror(errno));
        if (got == 0) break;
        done += got;
        mPosition += got;
    }
    if (done < length) mEnded = true;
    return static_cast<int>(done);
}

void SourceFileInputStream::close() {
    if (mFd < 0) return;
    ::close(mFd);
    mFd = -1;
}

bool SourceFileInputStream::eof() { return mEnded; }

int SourceFileInputStream::seekg(long long position) {
    if (position < 0 || mFd < 0) return -1;
    mPosition = position;
    mEnded = false;
    return 0;
}
