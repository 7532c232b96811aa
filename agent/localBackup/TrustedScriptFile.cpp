/*
 * Opens a user script for running only after checking who could have changed it, and provides its
 * log file and content hash. The folder is opened first and the script is then reached by name
 * through that descriptor, so swapping the folder's path midway has no effect. Each check uses
 * fstat on an open descriptor, so it describes the object in hand. A refusal is an invalid
 * ScopedFd plus a reason in why, while the log and hash functions report failure without a text.
 */
#include "agent/localBackup/TrustedScriptFile.h"
#include "common/StringUtils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

const char kDefaultScript[] = "#! /bin/sh\n exit 0";

// Tests the write bits for group and others together: mode 0775 leaves 0020 and is refused, 0755
// leaves 0 and passes. The effective user is compared, not the real one.
bool ownedAndClosed(const struct stat& st, std::string& why, const char* what) {
    if (st.st_uid != geteuid()) {
        why = std::string(what) + " is owned by user " + std::to_string(st.st_uid);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = std::string(what) + " may be changed by group or others";
        return false;
    }
    return true;
}

ScopedFd openFolder(const std::string& folder, std::string& why) {
    // An empty folder means the current directory. O_NOFOLLOW covers only the last path component;
    // links earlier in the path are still followed.
    ScopedFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        why = "cannot open the scripts folder " + folder + ": " + strerror(errno);
        return ScopedFd();
    }
    struct stat st;
    if (fstat(dir.get(), &st) != 0 || !ownedAndClosed(st, why, "the scripts folder")) return ScopedFd();
    return dir;
}

bool writeDefault(int fd) {
    // Leaves out the terminating NUL: the array has 19 bytes, the script 18. A short write counts
    // as failure.
    ssize_t length = static_cast<ssize_t>(sizeof kDefaultScript - 1);
    if (write(fd, kDefaultScript, static_cast<size_t>(length)) != length) return false;
    // fchmod is not subject to the umask, unlike the mode given to openat. 0740 has no write bit
    // for group or others, so the new file passes ownedAndClosed.
    if (fchmod(fd, 0740) != 0) return false;
    return geteuid() != 0 || fchown(fd, 0, 0) == 0;
}

}  // namespace

ScopedFd TrustedScriptFile::open(const std::string& folder, const std::string& name, std::string& why) {
    ScopedFd dir = openFolder(folder, why);
    if (dir.get() < 0) return ScopedFd();
    struct stat st;
    // Only asks whether the name exists. A symbolic link counts as existing here and is refused by
    // the O_NOFOLLOW open below.
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            why = name + ": " + strerror(errno);
            return ScopedFd();
        }
        // O_EXCL makes this fail if the name has appeared since the look-up, so a file somebody
        // else placed there is never written to. The new file is then reopened and checked like an
        // existing one.
        ScopedFd created(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (created.get() < 0 || !writeDefault(created.get())) {
            why = "cannot create " + name + ": " + strerror(errno);
            return ScopedFd();
        }
    }
    ScopedFd script(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (script.get() < 0) {
        why = name + (errno == ELOOP ? " is a symbolic link" : std::string(": ") + strerror(errno));
        return ScopedFd();
    }
    if (fstat(script.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = name + " is not a regular file";
        return ScopedFd();
    }
    if (!ownedAndClosed(st, why, name.c_str())) return ScopedFd();
    if (st.st_size == 0) {
        // Emptied by its owner: the same file gets the script that does nothing.
        ScopedFd writable(openat(dir.get(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (writable.get() < 0 || !writeDefault(writable.get())) {
            why = "cannot write " + name + ": " + strerror(errno);
            return ScopedFd();
        }
    }
    return script;
}

ScopedFd TrustedScriptFile::openLog(const std::string& folder, const std::string& name) {
    std::string path = folder.empty() ? name : folder + "/" + name;
    ScopedFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The mode passed to open applies only to a file it creates; a log left from before with wider
    // permissions is narrowed here.
    if (log.get() >= 0) fchmod(log.get(), 0600);
    return log;
}

std::string TrustedScriptFile::sha256(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        // pread leaves the descriptor's own offset alone, so hashing does not use up the script
        // for a later reader. A read error returns an empty string, whereas an empty file still
        // gives a digest.
        ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "";
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) != 1) return "";
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "";
    return StringUtils::buffer2StrHex(digest, length);
}
