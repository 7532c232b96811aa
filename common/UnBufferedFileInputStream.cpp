/*
 * Wraps the POSIX descriptor calls as an input stream without a buffer of its own, so each read is
 * one system call. The descriptor is held from construction until close(), which the destructor
 * also runs.
 */
#include "common/UnBufferedFileInputStream.h"

#include <fcntl.h>
#include <unistd.h>

UnBufferedFileInputStream::UnBufferedFileInputStream(int fd) : mFd(fd) {}

UnBufferedFileInputStream::~UnBufferedFileInputStream() { close(); }

UnBufferedFileInputStream* UnBufferedFileInputStream::getNewStream(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return new UnBufferedFileInputStream(fd);
}

int UnBufferedFileInputStream::read(char* buffer, int length) {
    // A negative length is read as 0, since the cast to size_t would turn it into a huge count.
    return static_cast<int>(::read(mFd, buffer, static_cast<size_t>(length > 0 ? length : 0)));
}

void UnBufferedFileInputStream::close() {
    if (mFd >= 0) {
        ::close(mFd);
        // Marks the descriptor as gone, so a second close(), such as the destructor's, does
        // nothing.
        mFd = -1;
    }
}

bool UnBufferedFileInputStream::eof() { return false; }

int UnBufferedFileInputStream::seekg(long long position) {
    // 0 or -1 as every stream answers; the offset itself would not fit.
    return lseek(mFd, static_cast<off_t>(position), SEEK_SET) < 0 ? -1 : 0;
}
