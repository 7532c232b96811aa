#pragma once
#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it when it goes out of scope; moving
// hands the descriptor on.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : mFd(fd) {}
    ~ScopedFd() {
        if (mFd >= 0) ::close(mFd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd(ScopedFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            if (mFd >= 0) ::close(mFd);
            mFd = std::exchange(other.mFd, -1);
        }
        return *this;
    }
    int get() const { return mFd; }

private:
    int mFd;
};
