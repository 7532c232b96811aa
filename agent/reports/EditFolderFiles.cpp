/*
 * Inspects, re-modes, reads and writes files in folders that other programs may change at the same
 * time. Checks by path use lstat, which reports a link itself and not its target. Where a mode or
 * content is touched, the file is opened first and examined through its descriptor, so the file
 * checked is the file used.
 */
#include "agent/reports/EditFolderFiles.h"

#include "common/ScopedFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The metadata files are small; anything larger is not one of ours.
constexpr off_t kMaxOwnFile = 65536;

}  // namespace

bool EditFolderFiles::isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool EditFolderFiles::isRegularFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EditFolderFiles::isFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

time_t EditFolderFiles::modificationTime(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_mtime;
}

bool EditFolderFiles::setReadOnly(const std::string& path, bool readOnly) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
    // turns it away.
    ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return fchmod(fd.get(), readOnly ? 0444 : 0774) == 0;
}

bool EditFolderFiles::writeOwnFile(const std::string& path, const std::string& data) {
    // Unlinking and then creating with O_EXCL gives a new file, so the old one's owner, mode and
    // hard links do not carry over.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The umask may have cut the mode given to open; fchmod sets exactly 0644.
    if (fd.get() < 0 || fchmod(fd.get(), 0644) != 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool EditFolderFiles::readOwnFile(const std::string& path, std::string& data) {
    ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_size > kMaxOwnFile)
        return false;
    data.clear();
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        data.append(buffer, size_t(n));
        // The file can grow after fstat, so the limit is applied to the bytes really read as well.
        if (data.size() > size_t(kMaxOwnFile)) return false;
    }
}
